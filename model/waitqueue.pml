/* waitqueue's waiting protocol for SPIN: the values (as tokens, in a channel
 * of the queue's capacity), the closed flag, the two counted sleepers lists
 * (consumers, producers of single values) with their registered counts and
 * semaphores, the line of waiting range producers with the room kept for
 * claimed ones, and the threads that put, take and close.
 *
 * Each hold of the queue's lock is one atomic step: everything a hold reads
 * or writes is the lock's, so the holds of different threads cannot
 * interleave inside one. Each semaphore call (post, wait, a timed wait, the
 * non-blocking take) is one step, as the semaphore makes it atomic under its
 * own mutex. The posts an attempt owes are separate steps after its hold.
 *
 * Configuration, given to spin with -D:
 *   NS, SV  producers of single values, values each   CAP  capacity
 *   RA, RB  lengths of the ranges of range producers 0 and 1 (0: none; RB
 *           only with RA), RN ranges each
 *   NC      consumers; BULK  consumer 0 takes up to BULK at once (0: one)
 *   PT, CT  single producers', consumers' waits: 0 untimed, 1 timed, 2 the
 *           last one timed, the others untimed
 *   RAISE   one copy or assignment of T in the run may raise
 *   CLOSERS threads that may close (1 or 2)
 *   UNB     the capacity stands for waitqueue()'s INT_MAX (read by mutant 15)
 *   MUTANT  0 for the code as it is, else a fault listed in README.md
 */

#ifndef NS
#define NS 2
#endif
#ifndef SV
#define SV 2
#endif
#ifndef RA
#define RA 0
#endif
#ifndef RB
#define RB 0
#endif
#ifndef RN
#define RN 1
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
#ifndef PT
#define PT 0
#endif
#ifndef CT
#define CT 0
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

#if RB > 0
#define NR 2  /* range producers: pids 0 .. NR - 1 */
#elif RA > 0
#define NR 1
#else
#define NR 0
#endif
#define NPR (NR + NS)             /* producers; consumers follow them */
#define NEED(r) (RA - (r) * (RA - RB))  /* r is 0 or 1 */

/* The counted sleepers lists; RANGES only in mutant 14, today's shared list. */
#define CONSUMERS 0
#define PRODUCERS 1
#define RANGES 2

/* What one attempt, or one waiting call, comes to. */
#define DONE 0
#define CLOSED 1    /* a take found the queue closed and empty; a put raised queueclosed */
#define WAIT 2
#define RAISED 3    /* T's copy or assignment raised */
#define TIMEDOUT 4
#define WITHDRAWN 5
#define TOOK 6      /* takePost took a permit */

chan values = [CAP] of { byte };  /* values: tokens, pid * 6 + the producer's count so far */
bool closedFlag;
int registered[3];   /* sleepers::registered */
int permits[3];      /* each list's ossemaphore count */
int promised;        /* room kept for claimed range waiters */
byte rline[2];       /* the line of unclaimed range waiters, first first */
byte rlen;
bool rclaimed[2];    /* each range producer's rangeWaiter: claimed, promise, its wakeup's count */
int promise[2];
int rpermit[2];

/* The free room not kept for a claimed range, and the room open to a put
 * that is not a claimed range (openRoom). */
#define ROOM (CAP - len(values) - promised)
#if MUTANT == 14
#define OPENROOM (CAP - len(values))
#elif MUTANT == 16
#define OPENROOM ROOM
#else
#define OPENROOM (ROOM - (rlen > 0) * NEED(rline[0]))
#endif

/* Ghosts: they record what the checks need and steer nothing. */
int sleeping[3];   /* joined the list and not yet left it, with a permit or by withdrawing */
int asleep[3];     /* asleep on the list, to wake only by a post: untimed, or timed and counted */
bool rasleep[2];   /* range producer asleep on its wakeup */
byte raises;       /* raises so far: at most RAISE in a run */
bool closeLocked;  /* a close has taken the lock */
bool closeReturned;
bool drained;      /* a take returned false on a closed, empty queue */
int putMask;       /* tokens queued so far */
int gotMask;       /* tokens taken so far */
int headTaken;     /* values taken while the first range in line waits */
byte longSleeps;   /* timed sleepers counted asleep, whose deadline comes when all else is still */

/* sleepers::claim(n), as the code has it, negative counts too. */
inline claim(l, n, owed) {
    if
    :: registered[l] < n -> owed = owed + registered[l]; if :: registered[l] > 0 -> registered[l] = 0 :: else fi
    :: else -> owed = owed + n; registered[l] = registered[l] - n
    fi
}

/* sleepers::claimAll. */
inline claimAll(l, owed) {
    owed = owed + registered[l];
    registered[l] = 0
}

/* claimFittingRanges: the first range in line while its room is free,
 * keeping that room for it. */
inline claimFittingRanges() {
    do
    :: rlen > 0 && NEED(rline[0]) <= ROOM ->
        r2 = rline[0];
        rline[0] = rline[1]; rline[1] = 0; rlen--;
        rclaimed[r2] = true;
        promise[r2] = NEED(r2);
        promised = promised + NEED(r2);
        wr = wr | (1 << r2);
        headTaken = 0;
#if MUTANT == 12
        break  /* only the first, although the next may fit too */
#endif
    :: else -> break
    od
}

/* offerRoom(most): the ranges that fit, then up to most single producers, as
 * far as the open room goes. */
inline offerRoom(most) {
    claimFittingRanges();
    open = OPENROOM;
    if
    :: open > most -> open = most
    :: else
    fi;
    if
    :: open > 0 -> claim(PRODUCERS, open, wp)
    :: else
    fi;
    open = 0
}

/* handOnWakeups: an attempt that raised passes on the wake-up it may have used. */
inline handOnWakeups() {
#if MUTANT == 8
    skip
#else
    if
    :: len(values) > 0 -> claim(CONSUMERS, 1, wc)
    :: else
    fi;
#if MUTANT == 14
    if
    :: len(values) < CAP -> claim(PRODUCERS, 1, wp); claimAll(RANGES, wr)
    :: else
    fi
#else
    offerRoom(1)
#endif
#endif
}

/* putDone(k): up to k consumers. */
inline putDone(k) {
    claim(CONSUMERS, (MUTANT == 9 -> 1 : k), wc)
}

/* takeDone(k): the room of k taken values, and the bounded wait of the first
 * range in line: it has been claimed before k takes of values since it
 * became the first. */
inline takeDone(k) {
    if
    :: k > 0 && !(MUTANT == 15 && UNB) ->
#if MUTANT == 14
        claim(PRODUCERS, k, wp); claimAll(RANGES, wr)
#else
        if
        :: rlen > 0 -> headTaken = headTaken + k
        :: else
        fi;
        offerRoom((MUTANT == 5 -> 1 : k));
        assert(rlen == 0 || headTaken < NEED(rline[0]))
#endif
    :: else
    fi
}

/* Pushes k values, the producer's next tokens; never beyond the capacity, and
 * no token twice. */
inline push(k) {
    j = 0;
    do
    :: j < k ->
        assert(len(values) < CAP);
        tok = _pid * 6 + sent + j;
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

/* The join in attemptOnce, in the hold that found it must wait. */
inline joinIfWaiting(join) {
    if
    :: res == WAIT && join ->
        registered[list]++;
        sleeping[list]++;
        if
        :: !timed -> asleep[list]++
        :: else
        fi
    :: else
    fi
}

/* sleepers::post(owed), after the hold: one semaphore post of owed permits. */
inline post(l, owed) {
    if
    :: owed > 0 -> permits[l] = permits[l] + owed
    :: else
    fi;
    owed = 0
}

/* wakeups::post: the consumers, the producers, then each claimed range. */
inline postWakeups() {
    post(CONSUMERS, wc);
    post(PRODUCERS, wp);
#if MUTANT == 14
    post(RANGES, wr)
#else
    if
    :: wr & 1 -> rpermit[0]++
    :: else
    fi;
    if
    :: wr & 2 -> rpermit[1]++
    :: else
    fi;
    wr = 0
#endif
}

/* putOne, inside the hold. */
inline putOnce() {
    if
#if MUTANT == 4
    :: res == CLOSED
#else
    :: closedFlag -> res = CLOSED; handOnWakeups()  /* refuseIfClosed raised queueclosed */
#endif
    :: else ->
        if
        :: OPENROOM < 1 -> res = WAIT
        :: else ->
            if
            :: raises < RAISE -> raises++; res = RAISED; handOnWakeups()
            :: true ->
                push(1);
#if MUTANT != 3
                putDone(1);
#endif
                res = DONE
            fi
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
            /* The write of value n + 1 raised: n were taken, the rest stays. */
            raises++;
            m = n;
            n = 0;
            do
            :: n + 1 < m -> n++
            :: break
            od;
            pop(n);
#if MUTANT == 17
            if  /* the value whose write raised is lost */
            :: n < m -> values?tok; tok = 0
            :: else
            fi;
#endif
#if MUTANT != 11
            takeDone(n);
#endif
            handOnWakeups();
            res = RAISED;
            m = 0
        fi;
        n = 0
    fi
}

/* attemptOnce for a consumer or a producer of single values: one hold of the
 * lock for the attempt, and the join when it must wait and join is set; then
 * the posts it owes. */
inline attempt(join) {
#if MUTANT == 3
    /* The consumer is claimed and posted in a hold before the one that pushes. */
    atomic {
        if
        :: list != CONSUMERS && !closedFlag && OPENROOM >= 1 -> putDone(1)
        :: else
        fi
    };
    postWakeups();
#endif
#if MUTANT == 4
    /* refuseIfClosed reads the flag outside the hold that pushes. */
    if
    :: list != CONSUMERS && closedFlag -> res = CLOSED
    :: else -> res = WAIT
    fi;
#endif
    atomic {
        if
        :: list == CONSUMERS -> takeOnce()
        :: else -> putOnce()
        fi;
#if MUTANT == 6
        if
        :: list == CONSUMERS -> joinIfWaiting(join)
        :: else
        fi
    };
    /* The producer registers in a hold of its own, after the one that found the queue full. */
    if
    :: list != CONSUMERS && res == WAIT && join -> atomic { joinIfWaiting(join) }
    :: else
    fi;
#else
        joinIfWaiting(join)
    };
#endif
    postWakeups()
}

/* takeOwedPostOrWithdraw as the code has it. */
inline takeOwedPostOrWithdrawAsCode() {
    do
    :: atomic {
           if
           :: registered[list] > 0 || MUTANT == 2 -> registered[list]--; sleeping[list]--; res = WITHDRAWN; break
           :: else
           fi
       };
       atomic {
           if
           :: permits[list] > 0 -> permits[list]--; sleeping[list]--; res = TOOK; break  /* takePost */
           :: else
           fi
       };
       registered[list] > 0 || permits[list] > 0 || MUTANT == 2  /* yield, and go round again */
    od
}

/* takeOwedPostOrWithdraw, after a timed sleep ran out: withdraw from the
 * list or, when every sleeper on it has been claimed, take the post that is
 * on its way. Its yield-and-retry is a blocking guard, so that a thread
 * caught in it for good is an invalid end state. Sets res to WITHDRAWN or TOOK. */
inline takeOwedPostOrWithdraw() {
#if MUTANT == 7
    /* The old form: withdraw, or wait for the post without limit. */
    atomic {
        if
        :: registered[list] > 0 -> registered[list]--; sleeping[list]--; res = WITHDRAWN
        :: else -> res = WAIT
        fi
    };
    if
    :: res == WAIT -> atomic { permits[list] > 0 -> permits[list]--; sleeping[list]--; res = TOOK }
    :: else
    fi
#elif MUTANT == 10
    /* A producer leaves without withdrawing; a consumer as the code. */
    if
    :: list == PRODUCERS -> sleeping[list]--; res = WITHDRAWN
    :: else -> takeOwedPostOrWithdrawAsCode()
    fi
#else
    takeOwedPostOrWithdrawAsCode()
#endif
}

/* After a timed sleep ran out: withdraw or take the owed post, and with a
 * post one last attempt, without joining. */
inline timedOut() {
    takeOwedPostOrWithdraw();
    if
    :: res == TOOK ->
        attempt(false);
        if
        :: res == WAIT -> res = TIMEDOUT
        :: else
        fi
    :: else -> res = TIMEDOUT
    fi
}

/* await for a consumer or a producer of single values: attempts, a
 * consumer's first two (the spin, shortened) without joining, a producer's
 * joining from the first, then joining the list and sleeping on it between
 * attempts. A timed producer's deadline may have passed at the call: one
 * attempt, no join, no sleep. A timed sleep is either one whose deadline may
 * come at any moment, or a long one, counted asleep, whose deadline comes
 * only when nothing else can move: there the end-state checks see it. Ends
 * with res DONE, CLOSED, RAISED or TIMEDOUT, and sleepNext false. */
inline await() {
    sleepNext = (list != CONSUMERS);
    if
    :: timed && list != CONSUMERS -> attempt(false); sleepNext = false;
        if
        :: res == WAIT -> res = TIMEDOUT
        :: else
        fi
    :: true ->
        do
        :: attempt(sleepNext);
           if
           :: res != WAIT -> sleepNext = false; break
           :: else
           fi;
           if
           :: !sleepNext ->
               if
               :: timed -> res = TIMEDOUT; break  /* the deadline passed during the spin */
               :: sleepNext = true                /* the spin is used up */
               fi
           :: sleepNext && !timed ->
end_sleep:     atomic { permits[list] > 0 -> permits[list]--; sleeping[list]--; asleep[list]-- }
           :: sleepNext && timed ->
               if
               :: atomic { permits[list] > 0 -> permits[list]--; sleeping[list]-- }
               :: atomic { permits[list] == 0 -> sleepNext = false };  /* sleepUntil timed out */
                   timedOut();
                   break
               :: atomic { asleep[list]++; longSleeps++ };
                   if
                   :: atomic { permits[list] > 0 -> permits[list]--; sleeping[list]--; asleep[list]--; longSleeps-- }
                   :: atomic { timeout -> asleep[list]--; longSleeps--; sleepNext = false };
                       timedOut();
                       break
                   fi
               fi
           fi
        od
    fi
}

/* The range producer's attempt (awaitRoomForRange's newcomer, join false, or
 * waiter, join true), inside one hold, then its posts. A claimed waiter
 * gives its kept room back first, and then the free room is all it needs. */
inline rangeAttempt(join) {
    atomic {
#if MUTANT == 14
        /* Today's code: one shared counted list; the room is the free room. */
        if
        :: closedFlag -> res = CLOSED; handOnWakeups()
        :: else ->
            if
            :: k > CAP - len(values) -> res = WAIT
            :: else ->
                if
                :: raises < RAISE -> raises++; res = RAISED; handOnWakeups()
                :: true -> push(k); putDone(k); res = DONE
                fi
            fi
        fi;
        if
        :: res == WAIT ->
            registered[RANGES]++; sleeping[RANGES]++; rasleep[r] = true;
            if  /* the line here only records the order of arrival */
            :: !(rlen > 0 && rline[0] == r) && !(rlen > 1 && rline[1] == r) -> rline[rlen] = r; rlen++
            :: else
            fi
        :: else ->
            if
            :: rlen > 0 && rline[0] == r -> rline[0] = rline[1]; rline[1] = 0; rlen--
            :: rlen > 1 && rline[1] == r -> rline[1] = 0; rlen--
            :: else
            fi
        fi
#else
        wasClaimed = rclaimed[r];
        rclaimed[r] = false;
        kept = promise[r];
        promise[r] = 0;
        promised = promised - kept;
        if
        :: wasClaimed -> room = ROOM
        :: else -> room = OPENROOM
        fi;
        if
        :: closedFlag -> res = CLOSED
        :: else ->
            /* The room kept for a claimed range is still there. */
            assert(kept == 0 || k <= room);
            if
            :: k > room -> res = WAIT
            :: else ->
                if
                :: raises < RAISE -> raises++; res = RAISED
                :: true -> push(k); putDone(k); res = DONE
                fi
            fi
        fi;
        if
        :: res == CLOSED || res == RAISED ->
            if
            :: kept > 0 -> offerRoom(kept)
            :: else
            fi;
            handOnWakeups()
        :: res == WAIT && join ->
            if
            :: rlen == 0 -> headTaken = 0
            :: else
            fi;
            rline[rlen] = r;
            rlen++;
            rasleep[r] = true
        :: else
        fi;
        wasClaimed = false;
        kept = 0;
        room = 0
#endif
    };
    postWakeups()
}

/* A range producer's enQ(first, last) of k > 1 values. */
inline awaitRange() {
#if MUTANT == 14
    do
    :: rangeAttempt(true);
       if
       :: res != WAIT -> break
       :: else
       fi;
end_rsleep:
       atomic { permits[RANGES] > 0 -> permits[RANGES]--; sleeping[RANGES]--; rasleep[r] = false }
    od
#else
    rangeAttempt(false);
    if
    :: res == WAIT ->
        do
        :: rangeAttempt(true);
           if
           :: res != WAIT -> break
           :: else
           fi;
end_rwait:
           atomic { rpermit[r] > 0 -> rpermit[r]--; rasleep[r] = false }
        od
    :: else
    fi
#endif
}

active [NPR] proctype producer() {
    byte r = _pid;  /* the range producer's record, for pids below NR */
    byte k = 1;
    bool timed = (_pid >= NR && (PT == 1 || (PT == 2 && _pid == NPR - 1)));
    byte list = PRODUCERS;
    byte left = (_pid < NR -> RN : SV);  /* puts left */
    byte sent;                           /* values queued so far */
    int wc, wp, open, room, kept;
    byte wr, n, m, j, tok, r2;
    bool sleepNext, late, wasClaimed;
    byte res;
    if
    :: _pid < NR -> k = NEED(_pid)
    :: else
    fi;
    do
    :: if
       :: _pid < NR -> awaitRange()
       :: else -> await()
       fi;
       if
       :: res == DONE ->
           /* No enQ returns normally after close has returned, unless it
            * queued before close took the lock. */
           assert(!(late && closeReturned));
           late = false;
           sent = sent + k;
           left--;
           if
           :: left == 0 -> break
           :: else
           fi
       :: res == CLOSED -> break
       :: res == TIMEDOUT || res == RAISED -> res = DONE; break  /* the producer gives up */
       :: res == TIMEDOUT || res == RAISED -> res = DONE         /* it tries the same values again */
       fi
    od
}

active [NC] proctype consumer() {
    bool timed = (CT == 1 || (CT == 2 && _pid == NPR + NC - 1));
    byte k = ((BULK > 0 && _pid == NPR) -> BULK : 1);
    byte list = CONSUMERS;
    byte sent, r;
    int wc, wp, open;
    byte wr, n, m, j, tok, r2;
    bool sleepNext, late;
    byte res;
    do
    :: await();
       if
       :: res == DONE
       :: res == DONE -> break                                   /* it stops after a take */
       :: res == CLOSED -> break
       :: res == TIMEDOUT || res == RAISED -> res = DONE; break  /* the consumer stops taking */
       :: res == TIMEDOUT || res == RAISED -> res = DONE         /* it goes on taking */
       fi
    od
}

/* close: comes at any point, or never, from each closer. It claims every
 * sleeper, and every range in line with no room kept. */
active [CLOSERS] proctype closer() {
    int wc, wp;
    byte wr, r2;
    if
    :: atomic {
           closedFlag = true;
           closeLocked = true;
#if MUTANT == 1
           claim(CONSUMERS, 1, wc);
           claim(PRODUCERS, 1, wp);
#else
           claimAll(CONSUMERS, wc);
           claimAll(PRODUCERS, wp);
#endif
#if MUTANT == 14
           claimAll(RANGES, wr)
#elif MUTANT != 13
           do
           :: rlen > 0 ->
               r2 = rline[0];
               rline[0] = rline[1]; rline[1] = 0; rlen--;
               rclaimed[r2] = true;
               wr = wr | (1 << r2);
#if MUTANT == 1
               break
#endif
           :: else -> break
           od;
           r2 = 0;
           if
           :: rlen == 0 -> headTaken = 0
           :: else
           fi
#endif
       };
       postWakeups();
       closeReturned = true
    :: skip
    fi
}

/* In every state: every permit has a sleeper to take it (a post is made only
 * to a sleeper: no system call when nobody sleeps), and no range waits
 * first in line while its room is free. */
#define POSTSTAKEN \
    (permits[CONSUMERS] <= sleeping[CONSUMERS] && permits[PRODUCERS] <= sleeping[PRODUCERS] && \
     permits[RANGES] <= sleeping[RANGES] && rpermit[0] <= 1 && rpermit[1] <= 1)
#if MUTANT == 14
#define FIRSTWAITS true
#else
#define FIRSTWAITS (rlen == 0 || ROOM < NEED(rline[0]))
#endif
/* The code's own counts, checked for the code only: the mutants must be
 * caught by what the code promises. */
#if MUTANT == 0
#define COUNTS \
    (registered[CONSUMERS] >= 0 && registered[CONSUMERS] <= sleeping[CONSUMERS] && \
     registered[PRODUCERS] >= 0 && registered[PRODUCERS] <= sleeping[PRODUCERS] && \
     promised >= 0 && promised == promise[0] + promise[1] && ROOM >= 0)
#else
#define COUNTS true
#endif

/* When no thread can move but by a long sleep's deadline: no thread sleeps
 * while what it waits for is there or the queue is closed, and a queue that a
 * take found closed and empty has stayed empty. */
#define CONSUMERSSETTLED (asleep[CONSUMERS] == 0 || (!closedFlag && len(values) == 0))
#define PRODUCERSSETTLED (asleep[PRODUCERS] == 0 || (!closedFlag && OPENROOM < 1))
#define RANGESSETTLED (rlen == 0 || (!closedFlag && ROOM < NEED(rline[0])))
#define STAYEDDRAINED (!drained || (len(values) == 0 && gotMask == putMask))

active proctype monitor() {
end_watch:
    do
    :: atomic { !(POSTSTAKEN && FIRSTWAITS && COUNTS) -> assert(POSTSTAKEN); assert(FIRSTWAITS); assert(COUNTS) }
    :: timeout ->
#ifndef PROGRESS  /* there the claim below stands for these */
        assert(CONSUMERSSETTLED);
        assert(PRODUCERSSETTLED);
        assert(RANGESSETTLED);
#endif
        assert(STAYEDDRAINED);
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
 * -f): whenever a thread sleeps while what it waits for is there, or the queue
 * is closed, that ends (it is woken, or the value or room is used), in every
 * run, the runs that end included. */
#define STUCK \
    ((asleep[CONSUMERS] > 0 && (closedFlag || len(values) > 0)) || \
     (asleep[PRODUCERS] > 0 && (closedFlag || OPENROOM >= 1)) || \
     (rlen > 0 && (closedFlag || ROOM >= NEED(rline[0]))))
ltl progress { [] (STUCK -> <> !STUCK) }
#endif
