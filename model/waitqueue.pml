/* waitqueue's waiting protocol for SPIN: the values (as tokens, in a channel
 * of the queue's capacity), the closed flag, the two lines of waiting threads
 * (consumers, producers) with each thread's record (its state, its place in
 * its line, the room kept for it) and its own semaphore, the stop sources
 * with their callbacks, and the threads that put, take, close and stop.
 *
 * Each hold of the queue's lock is one atomic step: everything a hold reads
 * or writes is the lock's, so the holds of different threads cannot
 * interleave inside one. Each semaphore call (post, wait, a timed wait that
 * runs out) is one step, as is each compare-and-swap of a record's state. The
 * posts an operation owes are separate steps after its hold, in the order of
 * waitline::post. A stop source's request is one step; each callback it then
 * runs is a step that unlinks it and makes its compare-and-swap, and a step
 * for its post.
 *
 * Threads are numbered producers first, then consumers; a record, a
 * semaphore and a stop source (when each has its own) belong to one thread.
 *
 * Configuration, given to spin with -D:
 *   NP      producers; NEEDS their needs, one digit each, producer 0 first
 *           (NEEDS=321: a range of 3, a range of 2, single values)
 *   PV      values each single producer puts; RV ranges each range producer
 *   NC      consumers; BULK  the first consumer takes up to BULK at once
 *   CAP     capacity
 *   TIMED   bit t set: thread t's waits have a deadline
 *   STOPS   bit t set: thread t waits with a stop token
 *   SHARED  1: one stop source for every token; 0: a source each
 *   RAISE   one copy or assignment of T in the run may raise
 *   CLOSERS threads that may close (1 or 2)
 *   UNB     the capacity stands for waitqueue()'s INT_MAX (read by mutant 21)
 *   MUTANT  0 for the code as it is, else a fault listed in README.md
 * Range producers (need above 1) have neither deadline nor token: the code's
 * range enQ has neither.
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
#ifndef UNB
#define UNB 0
#endif
#ifndef MUTANT
#define MUTANT 0
#endif

#define NT (NP + NC)  /* threads that wait; at most MAXT */
#define MAXT 6
#define POW10(n) ((n) == 0 -> 1 : ((n) == 1 -> 10 : ((n) == 2 -> 100 : 1000)))
#define NEED(t) ((t) < NP -> (NEEDS / POW10(NP - 1 - (t))) % 10 : 1)
#define TIMEDT(t) (((TIMED) >> (t)) & 1)
#define STOPT(t) (((STOPS) >> (t)) & 1)
#define SRC(t) (SHARED -> 0 : (t))
#define STOPFOR(t) (STOPT(t) && stopReq[SRC(t)])
#if STOPS == 0
#define NSTOPPERS 0
#elif SHARED
#define NSTOPPERS 1
#else
#define NSTOPPERS NT
#endif

/* A record's state, chosen once a sleep (waiter's enum). */
#define WAITING 0
#define CLAIMED 1
#define STOPPED 2
#define TIMEDOUT 3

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

chan values = [CAP] of { byte };  /* tokens: producer * 6 + the producer's count so far */
bool closedFlag;
byte state[MAXT];     /* each thread's waiter: state, linked, promise, wakeup's count */
bool linked[MAXT];
byte promise[MAXT];
byte sem[MAXT];
#define CL 0           /* the consumers' waitline */
#define PL 1           /* the producers' waitline */
byte lines[2 * MAXT];  /* line l from lines[l * MAXT], first first */
byte llen[2];
#define clen llen[CL]
#define plen llen[PL]
#define PFIRST lines[PL * MAXT]
int promised;         /* the producers' line's kept room */
bool stopReq[MAXT];   /* each stop source's request */
byte reg[MAXT];       /* each thread's stop callback */

/* Ghosts: they record what the checks need and steer nothing. */
bool insleep[MAXT];  /* joined, and not yet past its wait: a post may come for it */
bool asleep[MAXT];   /* asleep, to wake only by a post: untimed, or timed and counted */
byte longSleeps;     /* timed sleepers counted asleep, whose deadline comes when all else is still */
byte raises;         /* raises so far: at most RAISE in a run */
bool closeLocked;    /* a close has taken the lock */
bool closeReturned;
bool drained;        /* a take found the queue closed and empty */
int putMask;         /* tokens queued so far */
int gotMask;         /* tokens taken so far */
byte headTaken;      /* values taken since the first record in the producers' line became first */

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
    :: l == PL && i == 0 -> headTaken = 0
    :: else
    fi;
    j = 0
}

/* waitline::join: w waiting again, at the end of line l. */
inline joinLine(l, w) {
    lines[l * MAXT + llen[l]] = w;
    llen[l]++;
    linked[w] = true;
    state[w] = WAITING;
    if
    :: l == PL && llen[l] == 1 -> headTaken = 0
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

/* waitline::chain: the claim chooses q and owes it a post, unless a stop or
 * a time-out chose it first. Posts are owed last claimed first. */
inline chain(q) {
    if
    :: state[q] == WAITING -> state[q] = CLAIMED; chainQ[nq] = q; nq++; won = true
    :: else -> won = false
    fi
}

/* waitline::claim(n) of consumers. */
inline claimConsumers(n) {
    cnt = 0;
    do
    :: cnt < n && clen > 0 ->
        takeFirst(CL);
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
    :: plen > 0 && NEED(PFIRST) <= CAP - len(values) - promised ->
        takeFirst(PL);
        chain(q);
        if
        :: won || MUTANT == 5 -> promise[q] = NEED(q); promised = promised + NEED(q)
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

/* waitline::claimAll, for close: no room kept. */
inline claimAll(l) {
    do
    :: llen[l] > 0 ->
        takeFirst(l);
        chain(q);
#if MUTANT == 15
        break  /* one of each line */
#endif
    :: else -> break
    od;
    q = 0;
    won = false
}

/* offerRoom. */
inline offerRoom() {
    if
    :: plen > 0 -> claimFitting()
    :: else
    fi
}

/* putDone(k): up to k consumers. */
inline putDone(k) {
    if
    :: clen > 0 -> claimConsumers((MUTANT == 7 -> 1 : k))
    :: else
    fi
}

/* takeDone(k): the room of k taken values; and the bounded wait of the first
 * producer in line: it has been claimed before k takes of values since it
 * became the first. */
inline takeDone(k) {
    if
    :: k > 0 && !(MUTANT == 21 && UNB) ->
        if
        :: plen > 0 -> headTaken = headTaken + k
        :: else
        fi;
        offerRoom();
        assert(plen == 0 || headTaken < NEED(PFIRST))
    :: else
    fi
}

/* handOnWakeups: an attempt that raised passes on the wake-up it may have
 * had; mutant 13 (a claimed producer that raised) offers no room. */
inline handOnWakeups(offer) {
#if MUTANT == 9
    skip
#else
    if
    :: len(values) > 0 && clen > 0 -> claimConsumers(1)
    :: else
    fi;
    if
    :: offer -> offerRoom()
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
        assert(len(values) < CAP);
        tok = me * 6 + sent + j;
        assert((putMask & (1 << tok)) == 0);
        putMask = putMask | (1 << tok);
        values!tok;
        j++
    :: else -> break
    od;
    j = 0;
    tok = 0;
    late = closeLocked
}

/* Pops n values: each one queued, and taken once. */
inline pop(n) {
    j = 0;
    do
    :: j < n ->
        values?tok;
        assert((putMask & (1 << tok)) != 0 && (gotMask & (1 << tok)) == 0);
        gotMask = gotMask | (1 << tok);
        j++
    :: else -> break
    od;
    j = 0;
    tok = 0
}

/* openRoom: the free room that a producer not claimed may take, beyond
 * what is kept and what the first in line waits for. */
#if MUTANT == 11
#define OPENROOM (CAP - len(values) - promised)
#else
#define OPENROOM (CAP - len(values) - promised - (plen > 0 -> NEED(PFIRST) : 0))
#endif

#if MUTANT == 18
#define SEESCLOSED sawClosed  /* read outside the hold */
#else
#define SEESCLOSED closedFlag
#endif

/* putOne (k == 1) or the range's put, inside the hold: room is what this
 * attempt may take. */
inline putOnce() {
    if
    :: SEESCLOSED -> res = CLOSED
    :: !SEESCLOSED && k > room -> res = WAIT
    :: !SEESCLOSED && k <= room ->
        if
        :: raises < RAISE -> raises++; res = RAISED
        :: true ->
            push(k);
#if MUTANT != 17
            putDone(k);
#endif
            res = DONE
        fi
    fi
}

/* takeInto (k == 1) or takeSome (up to k), inside the hold. */
inline takeOnce() {
    if
    :: len(values) == 0 && closedFlag -> res = CLOSED; drained = true
    :: len(values) == 0 && !closedFlag -> res = WAIT
    :: len(values) > 0 ->
        n = k;
        if
        :: len(values) < k -> n = len(values)
        :: else
        fi;
        if
        :: true -> pop(n); takeDone(n); res = DONE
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
            :: k > 1 && m < n -> values?tok; tok = 0
            :: else
            fi;
#endif
#if MUTANT != 10
            takeDone(m);  /* mutant 10: none; handOnWakeups follows */
#endif
            res = RAISED;
            m = 0
        fi;
        n = 0
    fi
}

/* The one who chose a record posts its semaphore: only to a record whose
 * thread still waits for that post, and never a second post for one sleep. */
inline postTo(w) {
    assert(insleep[w] && sem[w] == 0 && state[w] != WAITING);
    sem[w]++
}

/* wakeups::post: after the hold, one post a claimed record. */
inline postWakeups() {
    do
    :: atomic { nq > 0 -> nq--; q = chainQ[nq]; chainQ[nq] = 0; postTo(q); q = 0 }
    :: else -> break
    od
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

/* waitline::join of me, with the checks that it waits for no post. */
inline joinSelf() {
    assert(sem[me] == 0 && !insleep[me] && !linked[me]);
    if
    :: me < NP -> joinLine(PL, me)
    :: else -> joinLine(CL, me)
    fi;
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
    sawClosed = closedFlag;
#endif
#if MUTANT == 17
    /* The consumer is claimed and posted in a hold before the one that pushes. */
    if
    :: me < NP ->
        atomic {
            if
            :: !closedFlag && k <= (wasClaimed -> CAP - len(values) - promised + promise[me] : OPENROOM) -> putDone(k)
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
        :: wasClaimed -> given = promise[me]; promised = promised - given; promise[me] = 0
        :: !wasClaimed && linked[me] && MUTANT != 20 ->
            if
            :: me < NP -> leaveLine(PL, me)
            :: else -> leaveLine(CL, me)
            fi;
#if MUTANT != 6
            offerRoom()  /* mutant 6: none */
#endif
        :: else
        fi;
        if
        :: wasClaimed -> room = CAP - len(values) - promised
        :: else -> room = OPENROOM
        fi;
        if
        :: MUTANT == 1 && woke && STOPFOR(me) -> res = WAIT  /* ends at once, keeping its claim */
        :: else ->
            if
            :: me < NP ->
                /* The room kept for a claimed producer is still there. */
                assert(given == 0 || closedFlag || k <= room);
                putOnce()
            :: else -> takeOnce()
            fi
        fi;
        if
        :: res == RAISED ->
            if
            :: given > 0 && MUTANT != 13 && MUTANT != 24 -> offerRoom()
            :: else
            fi;
            handOnWakeups(!(given > 0 && MUTANT == 13))
        :: else
        fi;
        wasClaimed = false;
        ended = DONE;
        if
        :: res == WAIT && STOPFOR(me) -> ended = ENDSTOP
        :: res == WAIT && !STOPFOR(me) && !spinning ->
            if
            :: TIMEDT(me) -> ended = (first -> PASSED : ENDTIME)
            :: !expired ->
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
            promise[me] = 0
        :: else
        fi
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

/* await: the waiting loop of every waiting call. A consumer's first attempt
 * (its spin, shortened: further failed tries there change nothing) never
 * joins, and its deadline may pass after it; a producer may join at its
 * first. Ends with res DONE, CLOSED, RAISED, ENDSTOP, ENDTIME or PASSED, and
 * its record out of the line with no post owed to it. */
inline await() {
    first = TIMEDT(me);  /* read only by a timed wait */
    spinning = (me >= NP);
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
        :: else -> sleep()
        fi;
        first = false
    od;
#if MUTANT == 14
    removeStop();  /* the call ended in the hold: no sleep removed it */
#endif
}

/* A thread ends with its locals as they began, so that how it ended makes no
 * state of its own. */
#define QUIT res = DONE; sent = 0; left = 0; late = false; break

/* A producer puts PV single values, or RV ranges; a consumer takes until it
 * stops after a take, or the queue is closed and empty. After a time-out, a
 * passed deadline or a raise it gives up or tries again. */
active [NT] proctype thread() {
    byte me = _pid;
    byte k = ((_pid == NP && BULK > 0) -> BULK : NEED(_pid));
    byte left = ((_pid < NP && NEED(_pid) > 1) -> RV : PV);
    byte sent;                               /* values a producer queued so far */
    byte res, ended, n, m, j, at, tok, q, cnt, nq;
    byte chainQ[MAXT];
    int room, given;
    bool first, spinning, wasClaimed, woke, expired, lostCas, won, late, joinLater, sawClosed;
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
        :: late -> assert(!(late && closeReturned))
        :: else
        fi;
        atomic {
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
            :: res == CLOSED || res == ENDSTOP -> QUIT
            :: res == ENDTIME || res == PASSED || res == RAISED -> QUIT  /* it gives up */
            :: res == ENDTIME || res == PASSED || res == RAISED -> res = DONE  /* it tries again */
            fi
        }
    od
}

/* close: comes at any point, or never, from each closer. It claims every
 * waiter of both lines, keeping no room. */
active [CLOSERS] proctype closer() {
    byte j, q, nq;
    byte chainQ[MAXT];
    bool won;
    if
    :: atomic {
           closedFlag = true;
           closeLocked = true;
#if MUTANT != 23
           claimAll(CL);
#endif
#if MUTANT != 8
           claimAll(PL)
#endif
       };
       postWakeups();
       closeReturned = true
    :: skip
    fi
}

#if NSTOPPERS > 0
/* Runs thread T's callback if it is registered with this source: unlinks it,
 * chooses the record, then posts. */
#define RUNCALLBACK(T) \
    :: atomic { T < NT && reg[T] == LINKEDCB && SRC(T) == src -> \
           reg[T] = RUNNINGCB; chooseStop(T); \
           if \
           :: !won -> reg[T] = NOCB \
           :: else \
           fi }; \
       if \
       :: won -> atomic { postStop(T); reg[T] = NOCB; won = false } \
       :: else \
       fi
#define REGISTERED(T) (T < NT && reg[T] == LINKEDCB && SRC(T) == src)

/* A stop source: its request comes at any point, or never; then it runs the
 * callbacks registered, one at a time, in any order. */
active [NSTOPPERS] proctype stopper() {
    byte src = _pid - NT - CLOSERS;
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

/* What a sleeper waits for is there: the queue is closed, its stop was
 * requested, a value is queued (a consumer), or it is first in line and its
 * need fits in the free room (a producer). */
#define WANTS(t) \
    (closedFlag || STOPFOR(t) || ((t) >= NP && len(values) > 0) || \
     ((t) < NP && plen > 0 && PFIRST == (t) && NEED(t) <= CAP - len(values)))
/* A sleeper that is settled: in its line, chosen by nobody, and nothing it
 * waits for there. */
#define SETTLED(t) (linked[t] && state[t] == WAITING && !WANTS(t))
#define UNSETTLED(t) ((t) < NT && asleep[t] && !SETTLED(t))

/* In every state: the first record in the producers' line, whoever chose it,
 * does not fit in the room beyond what is kept. */
#define FIRSTWAITS (plen == 0 || NEED(PFIRST) > CAP - len(values) - promised)
/* The code's own counts, checked for the code only: the mutants must be
 * caught by what the code promises. */
#if MUTANT == 0
#define COUNTS \
    (promised >= 0 && promised == promise[0] + promise[1] + promise[2] + promise[3] + promise[4] + \
     promise[5] && CAP - len(values) - promised >= 0)
#else
#define COUNTS true
#endif
#define STAYEDDRAINED (!drained || (len(values) == 0 && gotMask == putMask))

/* When no thread can move but by a long sleep's deadline: every sleeper is
 * settled, and a queue that a take found closed and empty stayed so. */
active proctype monitor() {
    byte t;
end_watch:
    do
    :: atomic { !(FIRSTWAITS && COUNTS) -> assert(FIRSTWAITS); assert(COUNTS) }
    :: timeout ->
        atomic {
#ifndef PROGRESS  /* there the claim below stands for these */
            t = 0;
            do
            :: t < NT -> assert(!asleep[t] || SETTLED(t)); t++
            :: else -> break
            od;
            t = 0;
#endif
            assert(STAYEDDRAINED)
        };
        /* At an end the monitor ends too, so that a thread blocked for good
         * is an invalid end state. */
        if
        :: longSleeps == 0 -> break
        :: else
        fi
    od
}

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
