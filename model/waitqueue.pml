/* waitqueue's waiting protocol, and waitDeQAny's take from several queues,
 * for SPIN: two queues, each with its values (as tokens, in a channel of the
 * capacity), its closed flag and its two lines of waiting threads (consumers,
 * producers); each thread's sleeper (its state) and its own semaphore, and
 * its place in a line with the room kept for it; the stop sources with their
 * callbacks; and the threads that put, take (from one queue, or with ANY the
 * last thread from both, with a place in each queue's consumers' line),
 * close and stop.
 *
 * Each hold of a queue's lock is one atomic step: everything a hold reads or
 * writes is that lock's, so the holds of one queue by different threads
 * cannot interleave inside one. Each semaphore call (post, wait, a timed wait
 * that runs out) is one step, as is each compare-and-swap or load of a
 * sleeper's state outside a lock. The posts an operation owes are separate
 * steps after its hold, in the order of waitline::post. A stop source's
 * request is one step; each callback it then runs is a step that unlinks it
 * and makes its compare-and-swap, and a step for its post.
 *
 * Threads are numbered producers first, then consumers; a sleeper, a
 * semaphore and a stop source (when each has its own) belong to one thread.
 *
 * Configuration, given to spin with -D:
 *   NP      producers; NEEDS their needs, one digit each, producer 0 first
 *           (NEEDS=321: a range of 3, a range of 2, single values)
 *   PV      values each single producer puts; RV ranges each range producer
 *   NC      consumers; BULK  the first consumer takes up to BULK at once
 *   CAP     capacity; 0 for a rendezvous, whose values go from a producer's
 *           record to a consumer's in one hold and are never queued
 *   TIMED   bit t set: thread t's waits have a deadline
 *   STOPS   bit t set: thread t waits with a stop token
 *   SHARED  1: one stop source for every token; 0: a source each
 *   RAISE   one copy or assignment of T in the run may raise
 *   Q1      bit t set: thread t uses queue 1, else queue 0
 *   ANY     1: the last thread takes from both queues (waitDeQAny), queue 0
 *           listed first
 *   CLOSERS threads that may close queue 0 (0, 1 or 2); CLOSE1 queue 1 (0 or 1)
 *   UNB     the capacity stands for waitqueue()'s INT_MAX (read by mutant 21)
 *   ND      drainers of queue 0 (waitDrained), numbered after the other
 *           threads; TIMED and STOPS give them bits too
 *   ENDS    1: every producer and consumer of queue 0 holds an end of it
 *           (producerend, consumerend), made before the threads start and
 *           destroyed as its thread ends
 *   NOTIFY  1: an event loop serves queue 0 through its notifier: it waits
 *           until the descriptor is set, clears it, and takes until empty
 *   ASYNC   bit t set: thread t waits as a coroutine's awaitable or a
 *           callback does (asyncwait.h): resumed, not woken; a single
 *           producer or consumer of one queue, or, with ANY, the taker from
 *           both (asyncDeQAny's awaitable)
 *   MUTANT  0 for the code as it is, else a fault listed in README.md
 * Range producers (need above 1) have neither deadline nor token: the code's
 * range enQ has neither. A rendezvous has no range producers (a range is
 * longer than its capacity) and no taker from both.
 */

#ifndef NP
#define NP 2
#endif
#ifndef NEEDS
#define NEEDS 11
#endif
#ifndef PV
#define PV 2
#endif
#ifndef RV
#define RV 1
#endif
#ifndef NC
#define NC 2
#endif
#ifndef BULK
#define BULK 0
#endif
#ifndef CAP
#define CAP 2
#endif
#ifndef TIMED
#define TIMED 0
#endif
#ifndef STOPS
#define STOPS 0
#endif
#ifndef SHARED
#define SHARED 0
#endif
#ifndef RAISE
#define RAISE 0
#endif
#ifndef CLOSERS
#define CLOSERS 1
#endif
#ifndef CLOSE1
#define CLOSE1 0
#endif
#ifndef Q1
#define Q1 0
#endif
#ifndef ANY
#define ANY 0
#endif
#ifndef UNB
#define UNB 0
#endif
#ifndef ND
#define ND 0
#endif
#ifndef ENDS
#define ENDS 0
#endif
#ifndef NOTIFY
#define NOTIFY 0
#endif
#ifndef ASYNC
#define ASYNC 0
#endif
#ifndef MUTANT
#define MUTANT 0
#endif

#define NT (NP + NC)  /* threads that put or take */
#define HANDOFF (CAP == 0)
#define NALL (NT + ND) /* threads that wait; at most MAXT */
#define ISDRAIN(t) ((t) >= NT && (t) < NALL)
#define MAXT 6
#define NQ 2
#define QOF(t) (((Q1) >> (t)) & 1)
#define ISANY(t) (ANY && (t) == NT - 1)
/* Places in lines: a thread's place in the line of its one queue, and the
 * taker from both's place in queue 0's, is the thread; the taker's place in
 * queue 1's is MAXT + the thread. */
#define PLACE(t, qq) ((qq) == 0 -> (t) : MAXT + (t))
#define OWNER(p) ((p) >= MAXT -> (p) - MAXT : (p))
#define INDEX(p) ((p) >= MAXT -> 1 : 0)
#define POW10(n) ((n) == 0 -> 1 : ((n) == 1 -> 10 : ((n) == 2 -> 100 : 1000)))
#define NEED(t) ((t) < NP -> (NEEDS / POW10(NP - 1 - (t))) % 10 : 1)
#define TIMEDT(t) (((TIMED) >> (t)) & 1)
#define STOPT(t) (((STOPS) >> (t)) & 1)
#define SRC(t) (SHARED -> 0 : (t))
#define STOPFOR(t) (STOPT(t) && stopReq[SRC(t)])
#define ASYNCT(t) (((ASYNC) >> (t)) & 1)
/* The taker from both waits without a thread (asyncDeQAny). */
#define ANYASYNC (ANY && ASYNCT(NT - 1))
#if STOPS == 0
#define NSTOPPERS 0
#elif SHARED
#define NSTOPPERS 1
#else
#define NSTOPPERS NALL
#endif

/* A sleeper's state, chosen once a sleep (sleeper's enum): claimed by the
 * queue at place i of the thread's list is CLAIMED + i. */
#define WAITING 0
#define STOPPED 1
#define TIMEDOUT 2
#define CLAIMED 3
/* Chosen by the resumed taker from both itself, between its rounds: no stop
 * or timer can choose it then, so no post comes. */
#define PARKED 6
#define CLAIMEDBY(p) (CLAIMED + INDEX(p))

/* A stop callback: none, registered, being run by the requester. */
#define NOCB 0
#define LINKEDCB 1
#define RUNNINGCB 2

/* What one attempt, or one waiting call, comes to. */
#define DONE 0
#define CLOSED 1
#define WAIT 2
#define RAISED 3    /* T's copy or assignment raised */
#define ENDSTOP 4   /* queuestatus::stopped */
#define ENDTIME 5   /* queuestatus::timedout */
#define PASSED 6    /* empty or full: the deadline had passed at the call */
#define GONE 7      /* queuestatus::abandoned: no consumer end is left */

/* tokens: producer * 6 + the producer's count so far; a rendezvous's, one
 * place that nothing uses, as a channel of none would be a handshake */
#if HANDOFF
chan values[NQ] = [1] of { byte };
#else
chan values[NQ] = [CAP] of { byte };
#endif
bool closedFlag[NQ];
/* Queue 0's ends: the counts, under its lock, and whether its last consumer
 * end has gone. */
#if ENDS
byte pends[NQ] = NP;
byte cends[NQ] = NC;
#else
byte pends[NQ];
byte cends[NQ];
#endif
bool abandoned[NQ];
/* A rendezvous: each waiting producer's record offers its token (+ 1, 0:
 * none); each record, at its place, learns from its claimer whether the
 * value went over (given); a consumer's out holds the token handed to it (+
 * 1, 0: none). */
byte offerTok[MAXT];
bool gave[2 * MAXT];
byte slotTok[MAXT];
byte state[MAXT];       /* each thread's sleeper: state, wakeup's count */
byte sem[MAXT];
bool linked[2 * MAXT];  /* each place's linked, kept */
byte kept[MAXT];
/* Queue qq's lines: consumers' CLN(qq), producers' PLN(qq), drainers'
 * DLN(qq) (even, as the consumers': removeAt counts takes for odd lines
 * only). Holds of a queue name it qu. */
#define CLN(qq) (2 * (qq))
#define PLN(qq) (2 * (qq) + 1)
#define DLN(qq) (4 + 2 * (qq))
#define LINEOF(t) ((t) < NP -> PLN(qu) : (ISDRAIN(t) -> DLN(qu) : CLN(qu)))
byte lines[7 * MAXT];  /* line l from lines[l * MAXT], first first */
byte llen[7];
#define clen llen[CLN(qu)]
#define plen llen[PLN(qu)]
#define dlen llen[DLN(qu)]
#define PFIRSTOF(qq) lines[PLN(qq) * MAXT]
#define PFIRST PFIRSTOF(qu)
int keptTotal[NQ];     /* each producers' line's kept room */
bool stopReq[MAXT];   /* each stop source's request */
bool fired[MAXT];     /* a resumed waiter's timer has run: its deadline has passed */
byte reg[MAXT];       /* each thread's stop callback */
/* The resumed taker from both's entry in the timer: none, linked, or its run
 * under way (between its choice and its post). */
#define NOTMR 0
#define LINKEDTMR 1
#define RUNNINGTMR 2
byte anyTmr;

/* Ghosts: they record what the checks need and steer nothing. */
bool insleep[MAXT];  /* joined, and not yet past its wait: a post may come for it */
bool asleep[MAXT];   /* asleep, to wake only by a post: untimed, or timed and counted */
byte longSleeps;     /* timed sleepers counted asleep, whose deadline comes when all else is still */
byte raises;         /* raises so far: at most RAISE in a run */
bool closeLocked[NQ];    /* a close has taken the lock */
bool closeReturned[NQ];
bool drained[NQ];        /* a take found the queue closed and empty */
int putMask[NQ];         /* tokens queued so far */
int gotMask[NQ];         /* tokens taken so far */
byte headTaken[NQ];      /* values taken since the first record in the producers' line became first */
bool dropped[NQ];        /* the taker from both found the queue closed and empty: out of its wait */
bool zeroSince;          /* queue 0 has held a value all through the taker's scan */
/* The ends of each side not yet destroyed, counted as each destruction
 * begins. */
#if NOTIFY
/* Queue 0's notifier: whether its descriptor is set, and the notice each
 * process owes it, owed in a hold and given after it (owedposts::post). */
bool fdSet;
bool owesNotice[20];
bool loopWaits = true;  /* ghost: the event loop waits for the descriptor */
#endif
#if ENDS
byte liveP[NQ] = NP;
byte liveC[NQ] = NC;
#else
byte liveP[NQ];
byte liveC[NQ];
#endif

/* Takes the record at place i out of line l. */
inline removeAt(l, i) {
    j = i;
    do
    :: j + 1 < llen[l] -> lines[l * MAXT + j] = lines[l * MAXT + j + 1]; j++
    :: else -> break
    od;
    llen[l]--;
    lines[l * MAXT + llen[l]] = 0;
    if
    :: l % 2 == 1 && i == 0 -> headTaken[l / 2] = 0
    :: else
    fi;
    j = 0
}

/* waitline::join: place w at the end of line l. */
inline joinLine(l, w) {
    lines[l * MAXT + llen[l]] = w;
    llen[l]++;
    linked[w] = true;
    if
    :: l % 2 == 1 && llen[l] == 1 -> headTaken[l / 2] = 0
    :: else
    fi
}

/* waitline::leave, for a record that is linked. */
inline leaveLine(l, w) {
    at = 0;
    do
    :: lines[l * MAXT + at] != w -> at++
    :: else -> break
    od;
    removeAt(l, at);
    linked[w] = false;
    at = 0
}

/* waitline::takeFirst: q is the record taken. */
inline takeFirst(l) {
    q = lines[l * MAXT];
    removeAt(l, 0);
    linked[q] = false
}

/* waitline::chain: the claim of place q chooses its sleeper and owes it a
 * post, unless a stop, a time-out or another queue chose it first. Posts are
 * owed last claimed first. Mutant 25: a claim that finds the sleeper claimed
 * by another queue claims it as well. */
inline chain(q) {
    if
    :: state[OWNER(q)] == WAITING ||
       (MUTANT == 25 && state[OWNER(q)] >= CLAIMED && state[OWNER(q)] != CLAIMEDBY(q)) ->
        state[OWNER(q)] = CLAIMEDBY(q); chainQ[nq] = q; nq++; won = true
    :: else -> won = false
    fi
}

/* waitline::claim(n) of consumers. */
inline claimConsumers(n) {
    cnt = 0;
    do
    :: cnt < n && clen > 0 ->
        takeFirst(CLN(qu));
        chain(q);
        if
        :: won || MUTANT == 5 -> cnt++  /* mutant 5 counts a record it skips */
        :: else
        fi
    :: else -> break
    od;
    cnt = 0;
    q = 0;
    won = false
}

/* waitline::claimFitting(limit - size): producers from the front while the
 * first one's need fits beyond the kept room, keeping its room. */
inline claimFitting() {
    do
    :: plen > 0 && NEED(PFIRST) <= CAP - len(values[qu]) - keptTotal[qu] ->
        takeFirst(PLN(qu));
        chain(q);
        if
        :: won || MUTANT == 5 -> kept[q] = NEED(q); keptTotal[qu] = keptTotal[qu] + NEED(q)
        :: else
        fi;
#if MUTANT == 12
        if
        :: won -> break  /* only the first, although the next may fit too */
        :: else
        fi
#endif
    :: else -> break
    od;
    q = 0;
    won = false
}

/* waitline::claimAll, for close: no room kept. Mutant 28: a place of the
 * taker from several is taken out of the line unclaimed. */
inline claimAll(l) {
    do
    :: llen[l] > 0 ->
        takeFirst(l);
        if
        :: MUTANT == 28 && ISANY(OWNER(q))
        :: else -> chain(q)
        fi;
#if MUTANT == 15
        break  /* one of each line */
#endif
    :: else -> break
    od;
    q = 0;
    won = false
}

/* claimForRoom. */
inline claimForRoom() {
    if
    :: plen > 0 -> claimFitting()
    :: else
    fi
}

/* oweNotice: a hold that made queue 0 non-empty or closed it owes its
 * notifier a notice (mutant 43: a put owes none; mutant 44: a close). */
#if NOTIFY
#define OWENOTICE(skipped) \
    if \
    :: qu == 0 && !(skipped) -> owesNotice[_pid] = true \
    :: else \
    fi
#else
#define OWENOTICE(skipped) skip
#endif

/* afterPut(k): up to k consumers, and the notice of a put that found the
 * queue empty. */
inline afterPut(k) {
    if
    :: clen > 0 -> claimConsumers((MUTANT == 7 -> 1 : k))
    :: else
    fi;
    if
    :: k > 0 && len(values[qu]) == k -> OWENOTICE(MUTANT == 43)
    :: else
    fi
}

/* afterTake(k): the room of k taken values; and the bounded wait of the first
 * producer in line: it has been claimed before k takes of values since it
 * became the first. */
inline afterTake(k) {
    if
    :: k > 0 && !(MUTANT == 21 && UNB) ->
        if
        :: plen > 0 -> headTaken[qu] = headTaken[qu] + k
        :: else
        fi;
        claimForRoom();
        assert(plen == 0 || headTaken[qu] < NEED(PFIRST));
        /* The take that empties the queue claims every drainer (mutant 34:
         * none; mutant 35: the first alone). */
        if
        :: len(values[qu]) == 0 && dlen > 0 && MUTANT != 34 && MUTANT != 35 -> claimAll(DLN(qu))
        :: len(values[qu]) == 0 && dlen > 0 && MUTANT == 35 ->
            takeFirst(DLN(qu)); chain(q); q = 0; won = false  /* the first drainer alone */
        :: else
        fi
    :: else
    fi
}

/* handOnValue: a sleeping consumer woken in the place of one that may have
 * been woken for a value it will not take. */
inline handOnValue() {
    if
    :: len(values[qu]) > 0 && clen > 0 -> claimConsumers(1)
    :: else
    fi
}

/* handOn: an attempt that raised passes on the wake-up it may have
 * had; mutant 13 (a claimed producer that raised) offers no room. */
inline handOn(offer) {
#if MUTANT == 9
    skip
#else
    handOnValue();
    if
    :: offer -> claimForRoom()
    :: else
    fi
#endif
}

/* Pushes k values, the producer's next tokens; never beyond the capacity, and
 * no token twice. */
inline push(k) {
    j = 0;
    do
    :: j < k ->
        assert(len(values[qu]) < CAP);
        /* Nothing is queued once every consumer end has gone. */
        assert(!ENDS || liveC[qu] > 0);
        tok = me * 6 + sent + j;
        assert((putMask[qu] & (1 << tok)) == 0);
        putMask[qu] = putMask[qu] | (1 << tok);
        values[qu]!tok;
        j++
    :: else -> break
    od;
    j = 0;
    tok = 0;
    late = closeLocked[qu]
}

/* Pops n values: each one queued, and taken once. */
inline pop(n) {
    j = 0;
    do
    :: j < n ->
        values[qu]?tok;
        assert((putMask[qu] & (1 << tok)) != 0 && (gotMask[qu] & (1 << tok)) == 0);
        gotMask[qu] = gotMask[qu] | (1 << tok);
        j++
    :: else -> break
    od;
    if
    :: len(values[0]) == 0 -> zeroSince = false
    :: else
    fi;
    j = 0;
    tok = 0
}

/* openRoom: the free room that a producer not claimed may take, beyond
 * what is kept and what the first in line waits for. */
#if MUTANT == 11
#define ROOMFORNEWCOMER (CAP - len(values[qu]) - keptTotal[qu])
#else
#define ROOMFORNEWCOMER (CAP - len(values[qu]) - keptTotal[qu] - (plen > 0 -> NEED(PFIRST) : 0))
#endif

#if MUTANT == 18
#define SEESCLOSED sawClosed  /* read outside the hold */
#else
#define SEESCLOSED closedFlag[qu]
#endif

/* A rendezvous put, inside the hold: the value handed to the first consumer
 * in line that it chooses, written into that consumer's out after the
 * choice (mutant 42: the write comes before the choice, and reaches a
 * consumer that a stop or its time-out chose first); a write that raises
 * leaves the value the producer's and the chosen consumer told that nothing
 * came (given false), so it tries again. Waits when no consumer can be
 * chosen. */
inline handOver() {
    res = WAIT;
    tok = me * 6 + sent;
    do
    :: res == WAIT && clen > 0 ->
        takeFirst(CLN(qu));
#if MUTANT == 42
        if
        :: state[OWNER(q)] != WAITING -> slotTok[OWNER(q)] = tok + 1
        :: else
        fi;
#endif
        chain(q);
        if
        :: won && raises < RAISE -> raises++; res = RAISED
        :: won ->
            assert((putMask[qu] & (1 << tok)) == 0 && (gotMask[qu] & (1 << tok)) == 0);
            assert(!ENDS || liveC[qu] > 0);
            putMask[qu] = putMask[qu] | (1 << tok);
            gotMask[qu] = gotMask[qu] | (1 << tok);
            slotTok[OWNER(q)] = tok + 1;
            gave[q] = true;
            late = closeLocked[qu];
            res = DONE
        :: else
        fi
    :: else -> break
    od;
    tok = 0;
    q = 0;
    won = false
}

/* A rendezvous take of up to k, inside the hold: the offers of the first
 * producers in line that it chooses, each taken after the choice (mutant
 * 41: an offer is taken from a producer that a stop or its time-out chose
 * first, which then reports its value refused); a write that raises leaves
 * that value its producer's, told that nothing went (given false), and the
 * values written before it taken. */
inline takeOffers() {
    res = WAIT;
    n = 0;
    do
    :: res != RAISED && n < k && plen > 0 ->
        takeFirst(PLN(qu));
        chain(q);
        if
        :: won && raises < RAISE -> raises++; res = RAISED
        :: won || (MUTANT == 41 && state[OWNER(q)] != WAITING && offerTok[OWNER(q)] > 0) ->
            tok = offerTok[OWNER(q)] - 1;
            assert((putMask[qu] & (1 << tok)) == 0 && (gotMask[qu] & (1 << tok)) == 0);
            putMask[qu] = putMask[qu] | (1 << tok);
            gotMask[qu] = gotMask[qu] | (1 << tok);
            gave[q] = won;
            n++;
            res = DONE
        :: else
        fi
    :: else -> break
    od;
    if
    :: res == WAIT && closedFlag[qu] -> res = CLOSED; drained[qu] = true
    :: else
    fi;
    n = 0;
    tok = 0;
    q = 0;
    won = false
}

/* put (k == 1) or putRange, inside the hold: room is what this
 * attempt may take. */
inline putOnce() {
    if
    :: SEESCLOSED -> res = CLOSED
    :: !SEESCLOSED && abandoned[qu] -> res = GONE
    :: !SEESCLOSED && !abandoned[qu] && HANDOFF -> handOver()
    :: !SEESCLOSED && !abandoned[qu] && !HANDOFF && k > room -> res = WAIT
    :: !SEESCLOSED && !abandoned[qu] && !HANDOFF && k <= room ->
        if
        :: raises < RAISE -> raises++; res = RAISED
        :: true ->
            push(k);
#if MUTANT != 17
            afterPut(k);
#endif
            res = DONE
        fi
    fi
}

/* take (k == 1) or takeSome (up to k), inside the hold. */
inline takeOnce() {
    if
    :: HANDOFF -> takeOffers()
    :: !HANDOFF && len(values[qu]) == 0 && closedFlag[qu] -> res = CLOSED; drained[qu] = true
    :: !HANDOFF && len(values[qu]) == 0 && !closedFlag[qu] -> res = WAIT
    :: len(values[qu]) > 0 ->
        n = k;
        if
        :: len(values[qu]) < k -> n = len(values[qu])
        :: else
        fi;
        if
        :: true -> pop(n); afterTake(n); res = DONE
        :: raises < RAISE ->
            /* The write of value m + 1 raised: m were taken, the rest stays
             * (a single take's assignment: none). */
            raises++;
            m = 0;
            do
            :: k > 1 && m + 1 < n -> m++
            :: break
            od;
            pop(m);
#if MUTANT == 22
            if  /* the value whose write raised is lost */
            :: k > 1 && m < n -> values[qu]?tok; tok = 0
            :: else
            fi;
#endif
#if MUTANT != 10
            afterTake(m);  /* mutant 10: none; handOn follows */
#endif
            res = RAISED;
            m = 0
        fi;
        n = 0
    fi
}

/* waitDrained's attempt, inside the hold: done when the queue is empty,
 * closed when it is closed and empty, else it waits. */
inline drainOnce() {
    if
    :: len(values[qu]) == 0 && closedFlag[qu] -> res = CLOSED
    :: len(values[qu]) == 0 && !closedFlag[qu] -> res = DONE
    :: len(values[qu]) > 0 -> res = WAIT
    fi
}

/* The one who chose a record posts its semaphore: only to a record whose
 * thread still waits for that post, and never a second post for one sleep. */
inline postTo(w) {
    assert(insleep[w] && sem[w] == 0 && state[w] != WAITING);
    sem[w]++
}

/* owedposts::post: after the hold, one post a claimed record. */
inline postWakeups() {
    do
    :: atomic { nq > 0 -> nq--; q = chainQ[nq]; chainQ[nq] = 0; q = OWNER(q); postTo(q); q = 0 }
    :: else -> break
    od;
#if NOTIFY
    /* notified: the notice owed, given after the posts. */
    if
    :: atomic { owesNotice[_pid] -> owesNotice[_pid] = false; fdSet = true }
    :: else
    fi
#endif
}

/* waiter::stop on t's record, by whoever runs t's callback: the
 * compare-and-swap (mutant 2: a store, as if nothing else could choose). */
inline chooseStop(t) {
    if
    :: state[t] == WAITING || MUTANT == 2 -> state[t] = STOPPED; won = true
    :: else -> won = false
    fi
}

/* Its post (mutant 3: none). */
inline postStop(t) {
#if MUTANT == 3
    skip
#else
    postTo(t)
#endif
}

/* Registers me's stop callback; registration runs it at once, on this
 * thread, when the stop came first. */
inline registerStop() {
    if
    :: STOPT(me) ->
        atomic {
            if
            :: !stopReq[SRC(me)] -> reg[me] = LINKEDCB
            :: else -> chooseStop(me)
            fi
        };
        if
        :: won -> atomic { postStop(me); won = false }
        :: else
        fi
    :: else
    fi
}

/* The callback's removal: it waits while the requester runs it. */
inline removeStop() {
    if
    :: STOPT(me) -> atomic { reg[me] != RUNNINGCB -> reg[me] = NOCB }
    :: else
    fi
}

/* The sleeper's reset and waitline::join of me, with the checks that it
 * waits for no post. */
inline joinSelf() {
    assert(sem[me] == 0 && !insleep[me] && !linked[me]);
    state[me] = WAITING;
    gave[me] = false;
    if
    :: HANDOFF && me < NP -> offerTok[me] = me * 6 + sent + 1
    :: else
    fi;
    ln = LINEOF(me);
    joinLine(ln, me);
    ln = 0;
    insleep[me] = true;
    if
    :: !TIMEDT(me) -> asleep[me] = true
    :: else
    fi
}

/* One pass of await's loop under the lock: a claimed producer gives its kept
 * room back, an unclaimed waiter leaves the line if still in it and offers
 * room; the attempt; on a raise the hand-on; then, when it must wait, the end
 * by a stop or a passed deadline, or the join (not during the spin). Then the
 * posts it owes. */
inline hold() {
#if MUTANT == 18
    sawClosed = closedFlag[qu];
#endif
#if MUTANT == 17
    /* The consumer is claimed and posted in a hold before the one that pushes. */
    if
    :: me < NP ->
        atomic {
            if
            :: !closedFlag[qu] && k <= (wasClaimed -> CAP - len(values[qu]) - keptTotal[qu] + kept[me] : ROOMFORNEWCOMER) -> afterPut(k)
            :: else
            fi
        };
        postWakeups()
    :: else
    fi;
#endif
    atomic {
        given = 0;
        if
        :: wasClaimed -> given = kept[me]; keptTotal[qu] = keptTotal[qu] - given; kept[me] = 0
        :: !wasClaimed && linked[me] && MUTANT != 20 ->
            ln = LINEOF(me);
            leaveLine(ln, me);
            ln = 0;
#if MUTANT != 6
            claimForRoom()  /* mutant 6: none */
#endif
        :: else
        fi;
        if
        :: wasClaimed -> room = CAP - len(values[qu]) - keptTotal[qu]
        :: else -> room = ROOMFORNEWCOMER
        fi;
        if
        :: MUTANT == 1 && woke && STOPFOR(me) -> res = WAIT  /* ends at once, keeping its claim */
        /* A rendezvous claim that handed the value over ends the call
         * (mutant 40: a producer takes any claim, a close's too, for one). */
        :: HANDOFF && wasClaimed && (gave[me] || (MUTANT == 40 && me < NP)) -> res = DONE
        :: else ->
            if
            :: me < NP ->
                /* The room kept for a claimed producer is still there. */
                assert(given == 0 || closedFlag[qu] || k <= room);
                putOnce()
            :: ISDRAIN(me) -> drainOnce()
            :: else -> takeOnce()
            fi
        fi;
        if
        :: res == RAISED ->
            if
            :: given > 0 && MUTANT != 13 && MUTANT != 24 -> claimForRoom()
            :: else
            fi;
            handOn(!(given > 0 && MUTANT == 13))
        :: else
        fi;
        wasClaimed = false;
        ended = DONE;
        if
        :: res == WAIT && STOPFOR(me) && !(MUTANT == 50 && again) -> ended = ENDSTOP
        :: res == WAIT && (!STOPFOR(me) || (MUTANT == 50 && again)) && !spinning ->
            if
            :: TIMEDT(me) -> ended = (first -> PASSED : ENDTIME)
            :: !expired && !(fired[me] && MUTANT != 49) ->
#if MUTANT == 19
                if
                :: me < NP -> joinLater = true  /* joins in a hold of its own */
                :: else -> joinSelf()
                fi
#else
                joinSelf()
#endif
            fi
        :: else
        fi;
        given = 0;
        room = 0;
        if
        :: res != WAIT || ended != DONE ->
            /* The call ends: its record is out of the line, and no post is
             * on its way to it; the record ends with the call. */
            assert(!linked[me] && !insleep[me] && sem[me] == 0);
            state[me] = WAITING;
            kept[me] = 0;
            gave[me] = false;
            offerTok[me] = 0;
            endAsync()
        :: else
        fi;
        again = false
    };
#if MUTANT == 19
    if
    :: joinLater -> atomic { joinLater = false; joinSelf() }
    :: else
    fi;
#endif
    postWakeups()
}

/* Past its wait: whether it was claimed, and the stop callback's removal (in
 * the same step unless the callback runs on the requester's thread, when it
 * waits for that run to end). */
#define WOKEN wasClaimed = (state[me] == CLAIMED); if :: STOPT(me) -> reg[me] != RUNNINGCB -> reg[me] = NOCB :: else fi

/* sleep: registers the stop callback, then waits for a post; a timed wait may
 * run out at any moment, or (a long one, counted asleep) only when nothing
 * else can move. A time-out that chooses timedout ends the sleep without a
 * post; one that comes too late waits for the post of whoever chose. */
inline sleep() {
#if MUTANT != 14
    registerStop();
#endif
    if
    :: !TIMEDT(me) ->
end_sleep:
        atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; asleep[me] = false; WOKEN }
    :: TIMEDT(me) ->
        if
        :: atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; WOKEN }
        :: atomic { sem[me] == 0 -> expired = true }
        :: atomic { sem[me] == 0 -> asleep[me] = true; longSleeps++ };
            if
            :: atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; asleep[me] = false; longSleeps--; WOKEN }
            :: atomic { timeout -> asleep[me] = false; longSleeps--; expired = true }
            fi
        fi;
        if
        :: expired ->
            atomic {
                if
                :: state[me] == WAITING || MUTANT == 16 -> state[me] = TIMEDOUT; insleep[me] = false; WOKEN
                :: else -> lostCas = true
                fi
            };
            if
#if MUTANT == 4
            :: lostCas -> atomic { insleep[me] = false; WOKEN }  /* goes on without the post */
#else
            :: lostCas -> atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; WOKEN }
#endif
            :: else
            fi;
            lostCas = false
        :: else
        fi
    fi;
#if MUTANT == 1
    woke = true  /* read by mutant 1 alone */
#else
    skip
#endif
}

/* The end of a resumed waiter's call (await_resume): its stop callback
 * removed (a run of it on another thread is one step here, never under
 * way) and its timer's entry taken out. */
inline endAsync() {
    if
    :: ASYNCT(me) -> reg[me] = NOCB; fired[me] = false; suspended = false
    :: else
    fi
}

/* The choice of a resumed waiter by its stop's callback (on the requester's
 * thread) or by the timer thread, in a hold of its queue's lock: when it is
 * still waiting it is chosen, taken out of its line (mutant 47: left in it)
 * and the room it was first in line for offered to those behind it, all in
 * that hold; the completion (the end of the call, stopped or timedout) comes
 * after it. A claim chose first: nothing, and the claim's completion is on
 * its way (mutant 48: it chooses all the same, without the compare). */
inline cancelIn(why) {
    if
    :: state[me] == WAITING || (MUTANT == 48 && state[me] != why) ->
        state[me] = why;
#if MUTANT != 47
        if
        :: linked[me] -> ln = LINEOF(me); leaveLine(ln, me); ln = 0; claimForRoom()
        :: else
        fi;
#endif
        insleep[me] = false;
        asleep[me] = false;
        ended = (why == STOPPED -> ENDSTOP : ENDTIME)
    :: else
    fi
}

/* A resumed waiter suspended (await_suspend, after the hold that joined):
 * its stop callback registered, once a call. Then one of: the completion of a claim,
 * run by the claimer after its hold, whose re-attempt is the hold that
 * follows (the post is its start: one step of the claimer's, written in the
 * waiter's process, which does nothing meanwhile); the stop's callback,
 * once the stop is requested (registration runs it at once when the stop
 * came first), or the timer, once, at any moment: each a hold (cancelIn),
 * then the posts it owes. A claim's re-attempt that must wait again rejoins
 * in its hold, reading the stop and the timer's run there (mutants 43, 42),
 * since the callback and the timer, having found the record claimed, do not
 * run again. */
inline asyncSleep() {
    if
    :: STOPT(me) && !suspended -> reg[me] = LINKEDCB
    :: else
    fi;
    suspended = true;
    ended = DONE;
end_suspended:
    do
    :: atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; asleep[me] = false; wasClaimed = true; again = true };
        break
    :: atomic { STOPT(me) && reg[me] == LINKEDCB && stopReq[SRC(me)] -> reg[me] = NOCB; cancelIn(STOPPED) };
        postWakeups();
        if
        :: ended != DONE -> break
        :: else
        fi
    :: atomic { TIMEDT(me) && !fired[me] -> fired[me] = true; cancelIn(TIMEDOUT) };
        postWakeups();
        if
        :: ended != DONE -> break
        :: else
        fi
    od;
    if
    :: ended != DONE ->
        /* Completed as cancelled: out of the line, no post on its way. */
        atomic {
            assert(!linked[me] && !insleep[me] && sem[me] == 0);
            state[me] = WAITING;
            kept[me] = 0;
            endAsync()
        }
    :: else
    fi
}

/* await: the waiting loop of every waiting call. A consumer's first attempt
 * (its spin, shortened: further failed tries there change nothing) never
 * joins, and its deadline may pass after it; a producer may join at its
 * first. Ends with res DONE, CLOSED, RAISED, ENDSTOP, ENDTIME or PASSED, and
 * its record out of the line with no post owed to it. */
inline await() {
    first = TIMEDT(me);  /* read only by a timed wait */
    spinning = (me >= NP && !ISDRAIN(me) && !ASYNCT(me));  /* a resumed waiter never looks */
    do
    ::
#if MUTANT == 14
        /* The callback registered before the hold that may join, which
         * still reads the stop (sleep does not register it again). */
        if
        :: !spinning -> registerStop()
        :: else
        fi;
#endif
        hold();
        if
        :: res != WAIT -> break
        :: ended != DONE -> res = ended; break
        :: else
        fi;
        if
        :: spinning ->
            if
            :: TIMEDT(me) -> res = PASSED; break  /* the deadline passed during the spin */
            :: spinning = false
            fi
        :: !spinning && !ASYNCT(me) -> sleep()
        :: !spinning && ASYNCT(me) ->
            asyncSleep();
            if
            :: ended != DONE -> res = ended; break
            :: else
            fi
        fi;
        first = false
    od;
#if MUTANT == 14
    removeStop();  /* the call ended in the hold: no sleep removed it */
#endif
}

/* The thread's end destroyed, in one hold: the count of its side down by
 * one; the last producer end closes the queue (mutant 36: it does not), and
 * the last consumer end marks it abandoned (mutant 38: it does not) and
 * claims every producer in line (mutant 39: none). Mutant 37: a producer
 * end reads the count in one hold and writes it, deciding on the close, in
 * another, so two last ends each count the other. */
inline leaveEnd() {
#if MUTANT == 37
    if
    :: me < NP -> atomic { seen = pends[qu]; liveP[qu]-- }
    :: else
    fi;
#endif
    atomic {
        if
        :: me < NP ->
#if MUTANT == 37
            pends[qu] = seen - 1;
            seen = 0;
#else
            pends[qu]--;
            liveP[qu]--;
#endif
            if
            :: pends[qu] == 0 && MUTANT != 36 ->
                closedFlag[qu] = true;
                closeLocked[qu] = true;
                claimAll(CLN(qu));
                claimAll(PLN(qu));
                OWENOTICE(MUTANT == 44);
                closing = true
            :: else
            fi
        :: else ->
            cends[qu]--;
            liveC[qu]--;
            if
            :: cends[qu] == 0 && MUTANT != 38 ->
                abandoned[qu] = true;
                if
                :: MUTANT != 39 -> claimAll(PLN(qu))
                :: else
                fi
            :: else
            fi
        fi
    };
    postWakeups();
    if
    :: closing -> closeReturned[qu] = true; closing = false
    :: else
    fi
}

/* A thread ends with its locals as they began, so that how it ended makes no
 * state of its own. */
#define QUIT res = DONE; sent = 0; left = 0; late = false; break

/* A producer puts PV single values, or RV ranges; a consumer takes until it
 * stops after a take, or the queue is closed and empty. After a time-out, a
 * passed deadline or a raise it gives up or tries again. */
active [NT - ANY] proctype thread() {
    byte me = _pid;
    byte qu = QOF(_pid);
    byte k = ((_pid == NP && BULK > 0) -> BULK : NEED(_pid));
    byte left = ((_pid < NP && NEED(_pid) > 1) -> RV : PV);
    byte sent;                               /* values a producer queued so far */
    byte res, ended, n, m, j, at, tok, q, cnt, nq, ln;
    byte chainQ[MAXT];
    int room, given;
    bool first, spinning, wasClaimed, woke, expired, lostCas, won, late, joinLater, sawClosed, closing, again, suspended;
    byte seen;
    do
    :: await();
        ended = DONE;
        first = false;
        woke = false;
        expired = false;
        spinning = false;
        /* No enQ returns normally after close has returned, unless it
         * queued before close took the lock. */
        if
        :: late -> assert(!(late && closeReturned[qu]))
        :: else
        fi;
        atomic {
            /* A rendezvous put is done once a consumer has its value, and a
             * refused one keeps it; a consumer whose call did not take was
             * handed nothing. */
            tok = me * 6 + sent;
            assert(!HANDOFF || me >= NP || ((gotMask[qu] & (1 << tok)) != 0) == (res == DONE));
            tok = 0;
            assert(!HANDOFF || me < NP || res == DONE || slotTok[me] == 0);
            slotTok[me] = 0;
            if
            :: res == DONE && me < NP ->
                late = false;
                sent = sent + k;
                left--;
                if
                :: left == 0 -> QUIT
                :: else
                fi
            :: res == DONE && me >= NP                 /* a consumer goes on */
            :: res == DONE && me >= NP -> QUIT         /* or stops after a take */
            :: res == CLOSED || res == ENDSTOP || res == GONE -> QUIT
            :: res == ENDTIME || res == PASSED || res == RAISED -> QUIT  /* it gives up */
            :: res == ENDTIME || res == PASSED || res == RAISED -> res = DONE  /* it tries again */
            fi
        }
    od;
#if ENDS
    leaveEnd()
#endif
}

#if ANY
/* What a hold of the taker from both found: nothing taken, a value taken, or
 * a take whose assignment raised (the value stays). */
#define NOTHING 0
#define TAKEN 1
#define THREW 2
#define NOQ 2    /* takenAt: no queue */

/* The take in a hold of queue qu, when the round or scan may take: the
 * oldest value, if there is one; or its assignment raises, and
 * attemptHandingOn's catch hands on the wake-up. The first hold of a scan notes
 * whether queue 0 holds a value; a take from queue 1 while queue 0 has held
 * one all through the scan breaks the listed order. */
inline anyTake() {
    if
    :: fresh -> zeroSince = (len(values[0]) > 0); fresh = false
    :: else
    fi;
    assert(qu == 0 || len(values[qu]) == 0 || !zeroSince);
    if
    :: len(values[qu]) > 0 -> pop(1); afterTake(1); found = TAKEN
    :: len(values[qu]) > 0 && raises < RAISE ->
        raises++;
#if MUTANT != 33
        handOn(true);  /* mutant 33: none */
#endif
        found = THREW
    :: else
    fi
}

/* A round's locals as they began, so that how a round ended makes no state
 * of its own. */
inline clearRound() {
    i = 0;
    qu = 0;
    fresh = false;
    takenAt = NOQ;
    ended = DONE;
    chosenNow = WAITING;
    joined[0] = false;
    joined[1] = false;
    anyJoined = false;
    valueSeen = false;
    slept = false;
    threw = false
}

/* takeAny, with two sources, queue 0 listed first: the first attempt holds
 * each queue once, taking (the mirrors it reads first only skip holds that
 * would find nothing); then rounds: the reset, the joins in order (taking
 * until it has joined one, and ending the joins when a value is seen or its
 * sleeper was chosen), the stop and the deadline or the sleep, the leaves in
 * order (taking from the first queue with a value, and handing on the
 * wake-up of a claim it did not use), and the post of a claim made while
 * still joining. The spin is left out: it only reads the mirrors. */
active [ANY] proctype anytaker() {
    byte me = _pid;
    byte qu, i, found, left, ended, chosenNow, res;
    byte takenAt = NOQ;
    byte j, at, tok, q, cnt, nq;
    byte chainQ[MAXT];
    bool joined[NQ];
    bool fresh, take, anyJoined, valueSeen, slept, threw, won, wasClaimed, woke, expired, lostCas;
    do
    ::
        /* The first attempt. */
        atomic { left = NQ; res = WAIT; fresh = true };
        do
        :: atomic {
               i < NQ && res == WAIT ->
               qu = i;
               anyTake();
               if
               :: found == TAKEN -> res = DONE
               :: found == THREW -> res = RAISED
               :: found == NOTHING && closedFlag[qu] -> dropped[qu] = true; left--
               :: else
               fi;
               found = NOTHING;
               i++
           };
           postWakeups()
        :: else -> break
        od;
        atomic {
            i = 0;
            qu = 0;
            fresh = false;
            if
            :: res != WAIT
            :: res == WAIT && left == 0 -> res = CLOSED
            :: res == WAIT && left > 0 && STOPFOR(me) -> res = ENDSTOP
            :: res == WAIT && left > 0 && !STOPFOR(me) && TIMEDT(me) -> res = PASSED
            :: res == WAIT && left > 0 && !STOPFOR(me)  /* on to the rounds */
            fi
        };
#if ANYASYNC
        /* Resumed: on to the rounds, the record parked (mutant 52: left
         * waiting), then its deadline added to the timer and its stop's
         * callback registered (run at once when the stop came first), once a
         * call. */
        if
        :: res == WAIT ->
            atomic {
#if MUTANT != 52
                state[me] = PARKED;
#endif
                if
                :: TIMEDT(me) -> anyTmr = LINKEDTMR
                :: else
                fi
            };
            registerStop()
        :: else
        fi;
#endif
        /* The rounds. */
        do
        :: atomic {
               res == WAIT ->
               /* The reset (mutant 31: none): no line holds the sleeper, and
                * no post is on its way. */
               assert(sem[me] == 0 && !insleep[me] && !linked[PLACE(me, 0)] && !linked[PLACE(me, 1)]);
#if MUTANT != 31
               state[me] = WAITING;
#endif
#if ANYASYNC
               insleep[me] = true;  /* its stop's callback or its timer may choose it from now on */
#endif
               fresh = true
           };
            /* The joins, each after a load of the sleeper's state. */
            do
            :: atomic {
                   i < NQ && res == WAIT && !valueSeen && state[me] == WAITING ->
                   qu = i;
                   if
                   :: dropped[qu] -> i++
                   :: else
                   fi
               };
               if
               :: atomic {
                      i == qu ->
                      if
                      :: !anyJoined -> anyTake()
                      :: else
                      fi;
                      if
                      :: found == TAKEN -> res = DONE
                      :: found == THREW -> res = RAISED  /* before any join */
                      :: found == NOTHING && len(values[qu]) > 0 -> valueSeen = true
                      :: found == NOTHING && len(values[qu]) == 0 && closedFlag[qu] -> dropped[qu] = true; left--
                      :: found == NOTHING && len(values[qu]) == 0 && !closedFlag[qu] && state[me] == WAITING ->
                          q = PLACE(me, qu);
                          joinLine(CLN(qu), q);
                          q = 0;
                          joined[qu] = true;
                          anyJoined = true;
                          insleep[me] = true
                      :: found == NOTHING && len(values[qu]) == 0 && !closedFlag[qu] && state[me] != WAITING
                      fi;
                      found = NOTHING;
                      i++
                  };
                  postWakeups()
               :: else
               fi
            :: else -> break
            od;
            if
            :: res != WAIT && !ANYASYNC -> break
            :: else  /* resumed: a stop or the timer may have chosen it since the reset */
            fi;
            /* In no line: every queue is out (resumed: or its stop or its
             * timer chose it before its first join; mutant 53: closed all the
             * same). Else the stop, the deadline, or the sleep, unless a
             * value was seen (mutant 30: it sleeps all the same) or a claim
             * came; resumed, the stop and the clock are read before it
             * suspends (mutant 54: neither, as its callback and its timer are
             * there), since a callback or a timer that found it parked or
             * claimed does not come again. */
            atomic {
                i = 0;
                qu = 0;
                fresh = true;
                if
                :: res == WAIT && !anyJoined && (!ANYASYNC || MUTANT == 53) -> res = CLOSED; break
                :: else
                fi;
                ended = DONE;
                if
                :: res == WAIT && anyJoined && (!valueSeen || MUTANT == 30) && state[me] == WAITING ->
                    if
                    :: STOPFOR(me) && !(ANYASYNC && MUTANT == 54) -> ended = ENDSTOP
                    :: !STOPFOR(me) && TIMEDT(me) -> ended = ENDTIME
                    :: (!STOPFOR(me) || (ANYASYNC && MUTANT == 54)) && !(ANYASYNC && fired[me] && MUTANT != 54) ->
                        slept = true;
                        if
                        :: !TIMEDT(me) || ANYASYNC -> asleep[me] = true
                        :: else
                        fi
                    fi
                :: else
                fi
            };
#if ANYASYNC
            /* Suspended: the post of whoever chose it (a claim's, its stop's
             * callback's, its timer's) goes on with the round. Not suspended:
             * it parks the record itself, or, when something chose it first,
             * waits for that one's post (the phase exchange: whichever comes
             * second goes on). Mutant 51: it takes the record as its own
             * without the compare-and-swap. */
            if
            :: slept ->
end_suspended_any:
                atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; asleep[me] = false }
            :: else ->
                atomic {
                    if
                    :: state[me] == WAITING && MUTANT != 51 -> state[me] = PARKED; insleep[me] = false
                    :: state[me] == WAITING && MUTANT == 51 -> insleep[me] = false
                    :: else -> lostCas = true
                    fi
                };
                if
                :: lostCas -> atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false; lostCas = false }
                :: else
                fi
            fi;
#else
            if
            :: slept -> sleep(); wasClaimed = false; woke = false; expired = false
            :: else
            fi;
#endif
            /* The leaves, in order, taking from the first queue with a value
             * (mutant 32: queue 1 first), and after a raise taking no more;
             * mutant 27 leaves no line after its take. */
            do
            :: atomic {
                   i < NQ ->
                   qu = (MUTANT == 32 -> NQ - 1 - i : i);
                   take = (res == WAIT && takenAt == NOQ && !threw && !dropped[qu]);
                   if
                   :: !take && (!joined[qu] || (MUTANT == 27 && takenAt != NOQ))
                   :: else ->
                       if
                       :: linked[PLACE(me, qu)] -> q = PLACE(me, qu); leaveLine(CLN(qu), q); q = 0
                       :: else
                       fi;
                       if
                       :: take -> anyTake()
                       :: else
                       fi;
                       if
                       :: found == TAKEN -> takenAt = qu
                       :: found == THREW -> threw = true
                       :: found == NOTHING ->
                           if
                           :: len(values[qu]) == 0 && closedFlag[qu] && !dropped[qu] -> dropped[qu] = true; left--
                           :: else
                           fi;
#if MUTANT != 26
                           if
                           :: state[me] == CLAIMEDBY(PLACE(me, qu)) -> handOnValue()
                           :: else
                           fi
#endif
                       fi;
                       found = NOTHING
                   fi;
                   take = false;
                   i++
               };
               postWakeups()
            :: else -> break
            od;
            /* The post of a claim made while it was still joining (resumed:
             * taken before the leaves). */
#if ANYASYNC
            chosenNow = state[me];
#else
            atomic {
                chosenNow = state[me];
                if
                :: !slept && chosenNow == WAITING -> insleep[me] = false
                :: else
                fi
            };
#if MUTANT != 29
            if
            :: !slept && chosenNow != WAITING -> atomic { sem[me] > 0 -> sem[me]--; insleep[me] = false }
            :: else
            fi;
#endif
#endif
            atomic {
                if
                :: res != WAIT  /* resumed: taken or raised in its joins, then settled */
                :: res == WAIT && threw -> res = RAISED
                :: res == WAIT && !threw && takenAt != NOQ -> res = DONE
                :: res == WAIT && !threw && takenAt == NOQ && left == 0 -> res = CLOSED
                :: res == WAIT && !threw && takenAt == NOQ && left > 0 && (chosenNow == STOPPED || ended == ENDSTOP) -> res = ENDSTOP
                :: res == WAIT && !threw && takenAt == NOQ && left > 0 && chosenNow != STOPPED && ended != ENDSTOP &&
                   (chosenNow == TIMEDOUT || ended == ENDTIME) -> res = ENDTIME
                :: else  /* claimed and robbed, or a value seen: another round */
                fi;
                clearRound()
            }
        :: else -> break
        od;
#if ANYASYNC
        /* Resumed: its stop's callback and its timer's entry released, each
         * waiting for a run in progress on another thread. */
        atomic { reg[me] != RUNNINGCB && anyTmr != RUNNINGTMR -> reg[me] = NOCB; anyTmr = NOTMR; fired[me] = false };
#endif
        /* The call ends: no place in a line, no post on its way; closed only
         * when both queues are closed and empty. */
        atomic {
            assert(!linked[PLACE(me, 0)] && !linked[PLACE(me, 1)] && !insleep[me] && sem[me] == 0);
            if
            :: res == CLOSED ->
                assert(closedFlag[0] && len(values[0]) == 0 && closedFlag[1] && len(values[1]) == 0);
                drained[0] = true;
                drained[1] = true
            :: else
            fi;
            state[me] = WAITING;
            dropped[0] = false;
            dropped[1] = false;
            zeroSince = false;
            left = 0;
            clearRound();
            if
            :: res == DONE || res == ENDTIME || res == PASSED || res == RAISED -> res = DONE         /* it goes on, or tries again */
            :: res == DONE || res == ENDTIME || res == PASSED || res == RAISED -> res = DONE; break  /* or stops, or gives up */
            :: res == CLOSED || res == ENDSTOP -> res = DONE; break
            fi
        }
    od
}
#endif

/* waitDrained: waits until queue 0 is empty (or closed and empty); after a
 * time-out it gives up or waits again. */
active [ND] proctype drainer() {
    byte me = _pid;
    byte qu = 0;
    byte k = 1;
    byte left, sent;
    byte res, ended, n, m, j, at, tok, q, cnt, nq, ln;
    byte chainQ[MAXT];
    int room, given;
    bool first, spinning, wasClaimed, woke, expired, lostCas, won, late, joinLater, sawClosed, again, suspended;
    do
    :: await();
        ended = DONE;
        first = false;
        woke = false;
        expired = false;
        atomic {
            if
            :: res == DONE || res == CLOSED || res == ENDSTOP -> QUIT
            :: res == ENDTIME || res == PASSED -> QUIT
            :: res == ENDTIME || res == PASSED -> res = DONE
            fi
        }
    od
}

/* close: comes at any point, or never, from each closer of a queue. It claims
 * every waiter of both its lines, keeping no room. */
active [CLOSERS + CLOSE1] proctype closer() {
    byte qu = (_pid - NALL < CLOSERS -> 0 : 1);
    byte j, q, nq;
    byte chainQ[MAXT];
    bool won;
    if
    :: atomic {
           closedFlag[qu] = true;
           closeLocked[qu] = true;
#if MUTANT != 23
           claimAll(CLN(qu));
#endif
#if MUTANT != 8
           claimAll(PLN(qu));
#endif
           OWENOTICE(MUTANT == 44)
       };
       postWakeups();
       closeReturned[qu] = true
    :: skip
    fi
}

#if NSTOPPERS > 0
/* Runs thread T's callback if it is registered with this source: unlinks it,
 * chooses the record, then posts. */
#define RUNCALLBACK(T) \
    :: atomic { T < NALL && (!ASYNCT(T) || ISANY(T)) && reg[T] == LINKEDCB && SRC(T) == src -> \
           reg[T] = RUNNINGCB; chooseStop(T); \
           if \
           :: !won -> reg[T] = NOCB \
           :: else \
           fi }; \
       if \
       :: won -> atomic { postStop(T); reg[T] = NOCB; won = false } \
       :: else \
       fi
/* A resumed waiter's callback is a hold of its queue, written in the
 * waiter's process (asyncSleep): the source only makes the request. The
 * resumed taker from both's is a thread's: a compare-and-swap, then its
 * post, whose round goes on in the taker's process. */
#define REGISTERED(T) (T < NALL && (!ASYNCT(T) || ISANY(T)) && reg[T] == LINKEDCB && SRC(T) == src)

/* A stop source: its request comes at any point, or never; then it runs the
 * callbacks registered, one at a time, in any order. */
active [NSTOPPERS] proctype stopper() {
    byte src = _pid - NALL - CLOSERS - CLOSE1;
    bool won;
    if
    :: (SHARED || STOPT(src)) ->
        if
        :: atomic { stopReq[src] = true };
            do
            RUNCALLBACK(0)
            RUNCALLBACK(1)
            RUNCALLBACK(2)
            RUNCALLBACK(3)
            RUNCALLBACK(4)
            RUNCALLBACK(5)
            :: atomic { !(REGISTERED(0) || REGISTERED(1) || REGISTERED(2) || REGISTERED(3) ||
                          REGISTERED(4) || REGISTERED(5)) -> break }
            od
        :: skip
        fi
    :: else
    fi
}
#endif

#if NOTIFY
/* The event loop of queue 0 (queue/notifier.h): waits until the descriptor
 * is set; clears it, then loads the closed flag and, when it is set, sets the
 * descriptor again (mutant 45: it does not); then takes, one hold a tryDeQ,
 * until a take finds the queue empty; and ends after a clear that found the
 * queue closed, with nothing left queued. Mutant 46: the loop clears after
 * its takes instead of before. */
active proctype eventloop() {
    byte qu = 0;
    byte j, q, nq, tok;
    byte chainQ[MAXT];
    bool won, sawClose;
end_loopwait:
    do
    :: atomic { fdSet -> loopWaits = false };
        if
        :: MUTANT != 46 -> fdSet = false
        :: else
        fi;
        sawClose = closedFlag[0];
        if
        :: sawClose && MUTANT != 45 -> fdSet = true
        :: else
        fi;
        do
        :: atomic { len(values[0]) > 0 -> pop(1); afterTake(1) };
            postWakeups()
        :: atomic { len(values[0]) == 0 -> skip };
            break
        od;
        if
        :: MUTANT == 46 -> fdSet = false
        :: else
        fi;
        if
        :: sawClose -> assert(len(values[0]) == 0); break
        :: else -> loopWaits = true
        fi
    od
}
#endif

/* What a sleeper of one queue waits for is there: the queue is closed, its
 * stop was requested, a value is queued (a consumer), or it is first in line
 * and its need fits in the free room (a producer); on a rendezvous, a
 * record of the other side is in line. */
#define WANTS(t) \
    (closedFlag[QOF(t)] || STOPFOR(t) || ((t) >= NP && len(values[QOF(t)]) > 0) || ((t) < NP && abandoned[QOF(t)]) || \
     ((t) < NP && PLEN(QOF(t)) > 0 && PFIRSTOF(QOF(t)) == (t) && NEED(t) <= CAP - len(values[QOF(t)])) || \
     (HANDOFF && (t) >= NP && PLEN(QOF(t)) > 0) || (HANDOFF && (t) < NP && llen[CLN(QOF(t))] > 0))
#define PLEN(qq) llen[PLN(qq)]
/* The taker from both, asleep: in the line of each queue not out of its
 * wait, with no value there and the queue not closed. */
#define ANYWAITS(t, qq) \
    (dropped[qq] || (linked[PLACE(t, qq)] && len(values[qq]) == 0 && !closedFlag[qq]))
/* A sleeper that is settled: in its lines, chosen by nobody, and nothing it
 * waits for there. */
#define SETTLED(t) \
    (ISANY(t) -> (state[t] == WAITING && !STOPFOR(t) && ANYWAITS(t, 0) && ANYWAITS(t, 1)) \
              : (ISDRAIN(t) -> (linked[t] && state[t] == WAITING && !STOPFOR(t) && len(values[QOF(t)]) > 0) \
                             : (linked[t] && state[t] == WAITING && !WANTS(t))))
#define UNSETTLED(t) ((t) < NALL && asleep[t] && !SETTLED(t))

/* In every state: the first record in a producers' line, whoever chose it,
 * does not fit in the room beyond what is kept. */
#define FIRSTWAITS(qq) (PLEN(qq) == 0 || NEED(PFIRSTOF(qq)) > CAP - len(values[qq]) - keptTotal[qq])
/* The code's own counts, checked for the code only: the mutants must be
 * caught by what the code promises. */
#define KEPTIN(t, qq) ((t) < NT && QOF(t) == (qq) -> kept[t] : 0)
#define KEPT(qq) \
    (keptTotal[qq] >= 0 && CAP - len(values[qq]) - keptTotal[qq] >= 0 && \
     keptTotal[qq] == KEPTIN(0, qq) + KEPTIN(1, qq) + KEPTIN(2, qq) + KEPTIN(3, qq) + \
     KEPTIN(4, qq) + KEPTIN(5, qq))
#if MUTANT == 0
#define COUNTS (KEPT(0) && KEPT(1))
#else
#define COUNTS true
#endif
#define STAYEDDRAINED(qq) (!drained[qq] || (len(values[qq]) == 0 && gotMask[qq] == putMask[qq]))

/* When no thread can move but by a long sleep's deadline: every sleeper is
 * settled, and a queue that a take found closed and empty stayed so. */
active proctype monitor() {
    byte t;
end_watch:
    do
    :: atomic {
           !(FIRSTWAITS(0) && FIRSTWAITS(1) && COUNTS) ->
           assert(FIRSTWAITS(0)); assert(FIRSTWAITS(1)); assert(COUNTS)
       }
    :: timeout ->
        atomic {
#ifndef PROGRESS  /* there the claim below stands for these */
            t = 0;
            do
            :: t < NALL -> assert(!asleep[t] || SETTLED(t)); t++
            :: else -> break
            od;
            t = 0;
#endif
            /* A resumed waiter whose timer has run is not suspended. */
            assert(!(fired[0] && insleep[0]) && !(fired[1] && insleep[1]) && !(fired[2] && insleep[2]) &&
                   !(fired[3] && insleep[3]) && !(fired[4] && insleep[4]) && !(fired[5] && insleep[5]));
            assert(STAYEDDRAINED(0) && STAYEDDRAINED(1));
            /* Every producer end gone: the queue is closed. */
            assert(!ENDS || liveP[0] > 0 || closedFlag[0]);
#if NOTIFY
            /* The event loop never waits with its descriptor clear while a
             * value is queued or the queue is closed; a closed queue's
             * descriptor stays set. */
            assert(!loopWaits || fdSet || (len(values[0]) == 0 && !closedFlag[0]));
            assert(!closedFlag[0] || fdSet)
#endif
        };
        /* At an end the monitor ends too, so that a thread blocked for good
         * is an invalid end state. */
        if
        :: longSleeps == 0 -> break
        :: else
        fi
    od
}

#if ANYASYNC && (((TIMED) >> (NT - 1)) & 1)
/* The timer of the resumed taker from both: once its entry is linked it may
 * run at any moment, once a call; its deadline has passed (fired, which the
 * rounds read as the clock), it chooses the record if it is still waiting
 * (mutant 55: it stores timedout without the compare-and-swap), and posts. */
active proctype anytimer() {
    byte t = NT - 1;
    bool won;
end_timer:
    do
    :: atomic {
           anyTmr == LINKEDTMR ->
           anyTmr = RUNNINGTMR;
           fired[t] = true;
           if
           :: state[t] == WAITING || (MUTANT == 55 && state[t] != TIMEDOUT) -> state[t] = TIMEDOUT; won = true
           :: else -> anyTmr = NOTMR
           fi
       };
       if
       :: won -> atomic { postTo(t); anyTmr = NOTMR; won = false }
       :: else
       fi
    od
}
#endif

#ifdef PROGRESS
/* Progress, for a search of acceptance cycles under weak fairness (pan -a
 * -f): whenever a sleeper is unsettled, that ends (it is woken, or what it
 * waits for is used), in every run, the runs that end included. */
#define STUCK (UNSETTLED(0) || UNSETTLED(1) || UNSETTLED(2) || UNSETTLED(3) || UNSETTLED(4) || UNSETTLED(5))
/* The claim [] (STUCK -> <> !STUCK), negated (<> [] STUCK) and written out,
 * as SPIN's formula parser cannot read STUCK. */
never {
T0_init:
    do
    :: STUCK -> goto accept_stuck
    :: true
    od;
accept_stuck:
    do
    :: STUCK
    od
}
#endif
