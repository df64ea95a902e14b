/* waitqueue's waiting protocol for SPIN: the values (as tokens, in a channel
 * of the queue's capacity), the closed flag, the consumers' counted sleepers
 * with their registered count and semaphore, the one line of waiting
 * producers (single values and ranges), each with its own record, wake-up
 * and the room kept for it once claimed, and the threads that put, take and
 * close.
 *
 * Each hold of the queue's lock is one atomic step: everything a hold reads
 * or writes is the lock's, so the holds of different threads cannot
 * interleave inside one. Each semaphore call (post, wait, a timed wait, the
 * non-blocking take) is one step, as the semaphore makes it atomic under its
 * own mutex. The posts an operation owes are separate steps after its hold.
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
#define NPR (NR + NS)  /* producers, pids 0 .. NPR - 1; consumers follow them */
/* The room producer p waits for: a range's length, or 1 (in arithmetic, as
 * the progress claim admits no conditional expression). */
#define NEED(p) (1 + ((p) < NR) * (((p) == 0) * (RA - 1) + ((p) == 1) * (RB - 1)))

/* The counted sleepers: the consumers; RANGES only in mutant 14, the shared
 * list of the code before the line. */
#define CONSUMERS 0
#define RANGES 1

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
int registered[2];   /* sleepers::registered */
int permits[2];      /* each counted list's ossemaphore count */
int promised;        /* roomline::promised: room kept for claimed producers */
byte rline[NPR];     /* roomline: the unclaimed waiters, first first */
byte rlen;
bool rin[NPR];       /* each producer's waiter: in the line, claimed, promise, */
bool rclaimed[NPR];  /* and its wakeup's count */
byte promise[NPR];
byte rpermit[NPR];

/* The free room not kept for a claimed producer, and openRoom: that room but
 * for what the first in line waits for. */
#define ROOM (CAP - len(values) - promised)
#define FIRSTNEED ((rlen > 0) * NEED(rline[0]))
#if MUTANT == 16
#define OPENROOM ROOM
#else
#define OPENROOM (ROOM - FIRSTNEED)
#endif

/* Ghosts: they record what the checks need and steer nothing. */
int sleeping[2];   /* joined a counted list and not yet left it, with a permit or by withdrawing */
int asleep[2];     /* asleep on it, to wake only by a post: untimed, or timed and counted */
bool pasleep[NPR]; /* producer asleep on its wakeup (or, mutant 14, a range on the shared list) */
byte raises;       /* raises so far: at most RAISE in a run */
bool closeLocked;  /* a close has taken the lock */
bool closeReturned;
bool drained;      /* a take returned false on a closed, empty queue */
int putMask;       /* tokens queued so far */
int gotMask;       /* tokens taken so far */
int headTaken;     /* values taken while the first in line waits */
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

/* roomline::join: p at the end of the line. */
inline lineJoin(p) {
    if
    :: rlen == 0 -> headTaken = 0
    :: else
    fi;
    rline[rlen] = p;
    rlen++;
    rin[p] = true
}

/* roomline::leave, for j the place of p in the line. */
inline lineLeaveAt() {
    rin[rline[j]] = false;
    if
    :: j == 0 -> headTaken = 0
    :: else
    fi;
    do
    :: j + 1 < rlen -> rline[j] = rline[j + 1]; j++
    :: else -> break
    od;
    rlen--;
    rline[rlen] = 0;
    j = 0
}

/* roomline::takeFirst and chain: the first out of the line into r2, claimed,
 * and at the head of the posts (so the last claimed is posted first). */
inline claimFirst() {
    r2 = rline[0];
    j = 0;
    lineLeaveAt();
    rclaimed[r2] = true;
    chainv[nchain] = r2;
    nchain++
}

/* roomline::claimFitting(limit - size), through offerRoom: from the front
 * while the first one's need fits in the room not kept, keeping it. In
 * mutant 14 the ranges' shared list is claimed whole besides. */
inline offerRoom() {
    do
    :: rlen > 0 && NEED(rline[0]) <= ROOM ->
        claimFirst();
        promise[r2] = NEED(r2);
        promised = promised + NEED(r2);
        r2 = 0;
#if MUTANT == 12
        break  /* only the first, although the next may fit too */
#endif
    :: else -> break
    od;
#if MUTANT == 14
    if
    :: ROOM > 0 -> claimAll(RANGES, wr)
    :: else
    fi
#endif
}

/* handOnWakeups: an attempt that raised passes on the wake-up it may have used. */
inline handOnWakeups() {
#if MUTANT == 8
    skip
#else
    if
    :: len(values) > 0 -> claim(CONSUMERS, 1, wc)
    :: else
    fi
#if MUTANT != 21 && MUTANT != 22 && MUTANT != 23
    ;
    offerRoom()
#endif
#endif
}

/* putDone(k): up to k consumers. */
inline putDone(k) {
    claim(CONSUMERS, (MUTANT == 9 -> 1 : k), wc)
}

/* takeDone(k): the room of k taken values, and the bounded wait of the first
 * in line: it has been claimed before k takes of values since it became the
 * first. */
inline takeDone(k) {
    if
    :: k > 0 && !(MUTANT == 15 && UNB) ->
        if
        :: rlen > 0 -> headTaken = headTaken + k
        :: else
        fi;
        offerRoom();
        assert(rlen == 0 || headTaken < NEED(rline[0]))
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

/* wakeups::post, after the hold: the consumers' semaphore, then each claimed
 * producer's own, the last claimed first. */
inline postWakeups() {
    if
    :: wc > 0 -> permits[CONSUMERS] = permits[CONSUMERS] + wc; wc = 0
    :: else
    fi;
#if MUTANT == 14
    if
    :: wr > 0 -> permits[RANGES] = permits[RANGES] + wr; wr = 0
    :: else
    fi;
#endif
    do
    :: nchain > 0 -> nchain--; rpermit[chainv[nchain]]++; chainv[nchain] = 0
    :: else -> break
    od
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
#if MUTANT != 11 && MUTANT != 23
            takeDone(n);
#endif
            handOnWakeups();
            res = RAISED;
            m = 0
        fi;
        n = 0
    fi
}

/* A consumer's attemptOnce: one hold for the take, and the join when it must
 * wait and join is set; then the posts it owes. */
inline attempt(join) {
    atomic {
        takeOnce();
        if
        :: res == WAIT && join ->
            registered[CONSUMERS]++;
            sleeping[CONSUMERS]++;
            if
            :: !timed -> asleep[CONSUMERS]++
            :: else
            fi
        :: else
        fi
    };
    postWakeups()
}

/* takeOwedPostOrWithdraw as the code has it. */
inline takeOwedPostOrWithdrawAsCode() {
    do
    :: atomic {
           if
           :: registered[CONSUMERS] > 0 || MUTANT == 2 ->
               registered[CONSUMERS]--; sleeping[CONSUMERS]--; res = WITHDRAWN; break
           :: else
           fi
       };
       atomic {
           if
           :: permits[CONSUMERS] > 0 -> permits[CONSUMERS]--; sleeping[CONSUMERS]--; res = TOOK; break  /* takePost */
           :: else
           fi
       };
       registered[CONSUMERS] > 0 || permits[CONSUMERS] > 0 || MUTANT == 2  /* yield, and go round again */
    od
}

/* takeOwedPostOrWithdraw, after a consumer's timed sleep ran out: withdraw
 * or, when every sleeper has been claimed, take the post that is on its way.
 * Its yield-and-retry is a blocking guard, so that a thread caught in it for
 * good is an invalid end state. Sets res to WITHDRAWN or TOOK. */
inline takeOwedPostOrWithdraw() {
#if MUTANT == 7
    /* The old form: withdraw, or wait for the post without limit. */
    atomic {
        if
        :: registered[CONSUMERS] > 0 -> registered[CONSUMERS]--; sleeping[CONSUMERS]--; res = WITHDRAWN
        :: else -> res = WAIT
        fi
    };
    if
    :: res == WAIT -> atomic { permits[CONSUMERS] > 0 -> permits[CONSUMERS]--; sleeping[CONSUMERS]--; res = TOOK }
    :: else
    fi
#else
    takeOwedPostOrWithdrawAsCode()
#endif
}

/* awaitValue: attempts, the first two (the spin, shortened) without joining,
 * then joining the consumers and sleeping between attempts. A timed sleep is
 * either one whose deadline may come at any moment, or a long one, counted
 * asleep, whose deadline comes only when nothing else can move: there the
 * end-state checks see it. After a time-out: withdraw or take the owed post,
 * and with a post one last attempt. Ends with res DONE, CLOSED, RAISED or
 * TIMEDOUT. */
inline awaitValue() {
    sleepNext = false;
    do
    :: attempt(sleepNext);
       if
       :: res != WAIT -> break
       :: else
       fi;
       if
       :: !sleepNext ->
           if
           :: timed -> res = TIMEDOUT; break  /* the deadline passed during the spin, or at the call */
           :: sleepNext = true                /* the spin is used up */
           fi
       :: sleepNext && !timed ->
end_sleep: atomic { permits[CONSUMERS] > 0 -> permits[CONSUMERS]--; sleeping[CONSUMERS]--; asleep[CONSUMERS]-- }
       :: sleepNext && timed ->
           if
           :: atomic { permits[CONSUMERS] > 0 -> permits[CONSUMERS]--; sleeping[CONSUMERS]-- }
           :: atomic { permits[CONSUMERS] == 0 -> res = TIMEDOUT }  /* sleepUntil timed out */
           :: atomic { asleep[CONSUMERS]++; longSleeps++ };
               if
               :: atomic { permits[CONSUMERS] > 0 -> permits[CONSUMERS]--; sleeping[CONSUMERS]--; asleep[CONSUMERS]--; longSleeps-- }
               :: atomic { timeout -> asleep[CONSUMERS]--; longSleeps--; res = TIMEDOUT }
               fi
           fi;
           if
           :: res == TIMEDOUT ->
               takeOwedPostOrWithdraw();
               if
               :: res == TOOK ->
                   attempt(false);
                   if
                   :: res == WAIT -> res = TIMEDOUT
                   :: else
                   fi
               :: else -> res = TIMEDOUT
               fi;
               break
           :: else
           fi
       fi
    od;
    sleepNext = false
}

/* The put of a producer's attempt, inside the hold: refuseIfClosed, the room
 * test, the push (which may raise) and putDone. */
inline putOnce() {
    if
#if MUTANT == 4
    :: seenClosed -> res = CLOSED  /* the flag as read before the hold */
#else
    :: closedFlag -> res = CLOSED
#endif
    :: else ->
        /* The room kept for a claimed producer is still there. */
        assert(given == 0 || k <= room);
        if
        :: k > room -> res = WAIT
        :: else ->
            if
            :: raises < RAISE -> raises++; res = RAISED
            :: true ->
                push(k);
#if MUTANT != 3
                putDone(k);
#endif
                res = DONE
            fi
        fi
    fi
}

/* A producer's attemptOnce with awaitRoom's attempt: one hold, in which a
 * claimed producer gives its kept room back (comeBack) and may then take all
 * the room not kept, a producer not claimed only openRoom; a raise offers
 * the room given back and hands the wake-ups on; a producer that must wait
 * joins the line in the same hold, unless its deadline had passed at its
 * first attempt. Then the posts it owes. In mutant 14 ranges take the room
 * not kept and join the shared counted list. */
inline roomAttempt() {
#if MUTANT == 4
    seenClosed = closedFlag;  /* refuseIfClosed reads the flag outside the hold that pushes */
#endif
#if MUTANT == 3
    /* The consumers are claimed and posted in a hold before the one that pushes. */
    atomic {
        if
        :: !closedFlag && (rclaimed[_pid] -> ROOM + promise[_pid] : OPENROOM) >= k -> putDone(k)
        :: else
        fi
    };
    postWakeups();
#endif
    atomic {
#if MUTANT == 20
        /* The kept room is given back only by a put that is done. */
        wasClaimed = rclaimed[_pid];
        rclaimed[_pid] = false;
        given = promise[_pid];
        room = (wasClaimed -> ROOM + given : OPENROOM);
#else
        if
        :: MUTANT == 14 && _pid < NR -> room = ROOM
        :: else ->
            /* roomline::comeBack */
            wasClaimed = rclaimed[_pid];
            rclaimed[_pid] = false;
            given = promise[_pid];
            promise[_pid] = 0;
            promised = promised - given;
            room = (wasClaimed -> ROOM : OPENROOM)
        fi;
#endif
        putOnce();
#if MUTANT == 20
        if
        :: res == DONE -> promise[_pid] = 0; promised = promised - given
        :: else
        fi;
#endif
        if
        :: res == CLOSED || res == RAISED ->
#if MUTANT != 19 && MUTANT != 22
            if
            :: given > 0 -> offerRoom()
            :: else
            fi;
#endif
            handOnWakeups()
#if MUTANT == 14
        :: res == WAIT && _pid < NR ->
            registered[RANGES]++; sleeping[RANGES]++; pasleep[_pid] = true
#endif
        :: res == WAIT && !hasRecord && timed -> onlyTry = true  /* the deadline had passed */
        :: res == WAIT && !(MUTANT == 14 && _pid < NR) ->
            hasRecord = true;
#if MUTANT != 6
            lineJoin(_pid);
            pasleep[_pid] = !timed
#endif
        :: else
        fi;
        wasClaimed = false;
        given = 0;
        room = 0
    };
#if MUTANT == 6
    /* The producer joins in a hold of its own, after the one that found no room. */
    if
    :: res == WAIT && !onlyTry -> atomic { lineJoin(_pid); pasleep[_pid] = !timed }
    :: else
    fi;
#endif
    postWakeups()
}

/* leaveUnclaimed, after a timed producer's sleep ran out: in one hold, if it
 * has not been claimed it leaves the line and offers the room; then the
 * posts; a claimed one waits for its post without limit, as it can go to
 * nobody else. Sets gone: it left. */
inline leaveUnclaimed() {
    atomic {
#if MUTANT == 10
        gone = true;  /* whether claimed or not */
#else
        gone = !rclaimed[_pid];
#endif
        if
        :: gone ->
            j = 0;
            do
            :: j < rlen && rline[j] != _pid -> j++
            :: else -> break
            od;
            if
            :: j < rlen ->
#if MUTANT == 18
                wasFirst = (j == 0);
#endif
                lineLeaveAt()
            :: else -> j = 0
            fi;
#if MUTANT == 18
            if  /* the first in line that leaves offers nothing to those behind */
            :: !wasFirst -> offerRoom()
            :: else
            fi;
            wasFirst = false
#else
            offerRoom()
#endif
        :: else
        fi
    };
    postWakeups();
    if
    :: !gone ->
end_claimed: atomic { rpermit[_pid] > 0 -> rpermit[_pid]-- }
    :: else
    fi
}

/* awaitRoom: attempts until one is done, raises or finds the queue closed;
 * between them the producer sleeps on its own wake-up: untimed, or timed
 * (woken in time, timed out at any moment while it has no permit, or a long
 * sleep whose deadline comes only when nothing else can move) and then
 * leaveUnclaimed. Ends with res DONE, CLOSED, RAISED or TIMEDOUT, and its
 * record ended: out of the line, not claimed, no post on its way or left,
 * no room kept for it. */
inline awaitRoom() {
    do
    :: roomAttempt();
       if
       :: res != WAIT -> break
       :: onlyTry -> res = TIMEDOUT; break
       :: else
       fi;
#if MUTANT == 14
       if
       :: _pid < NR ->
end_rsleep: atomic { permits[RANGES] > 0 -> permits[RANGES]--; sleeping[RANGES]--; pasleep[_pid] = false }
       :: else ->
#endif
       if
       :: !timed ->
end_wait:  atomic { rpermit[_pid] > 0 -> rpermit[_pid]--; pasleep[_pid] = false }
       :: timed ->
           if
           :: atomic { rpermit[_pid] > 0 -> rpermit[_pid]--; res = DONE }
           :: atomic { rpermit[_pid] == 0 -> res = TIMEDOUT }  /* waitUntil timed out */
           :: atomic { pasleep[_pid] = true; longSleeps++ };
               if
               :: atomic { rpermit[_pid] > 0 -> rpermit[_pid]--; pasleep[_pid] = false; longSleeps--; res = DONE }
               :: atomic { timeout -> pasleep[_pid] = false; longSleeps--; res = TIMEDOUT }
               fi
           fi;
           if
           :: res == TIMEDOUT ->
               leaveUnclaimed();
               if
               :: gone -> gone = false; break
               :: else
               fi
           :: else
           fi
       fi
#if MUTANT == 14
       fi
#endif
    od;
    assert(!rin[_pid] && !rclaimed[_pid] && rpermit[_pid] == 0 && promise[_pid] == 0);
    hasRecord = false;
    onlyTry = false
}

active [NPR] proctype producer() {
    byte k = NEED(_pid);
    bool timed = (_pid >= NR && (PT == 1 || (PT == 2 && _pid == NPR - 1)));
    byte left = (_pid < NR -> RN : SV);  /* puts left */
    byte sent;                           /* values queued so far */
    int wc, wr, room, given;
    byte chainv[NPR], nchain, n, m, j, tok, r2;
    bool late, wasClaimed, hasRecord, onlyTry, seenClosed, wasFirst, gone;
    byte res;
    do
    :: awaitRoom();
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
    byte sent;
    int wc, wr;
    byte chainv[NPR], nchain, n, m, j, tok, r2;
    bool sleepNext, late;
    byte res;
    do
    :: awaitValue();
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
 * sleeping consumer and every producer in line, with no room kept. */
active [CLOSERS] proctype closer() {
    int wc, wr;
    byte chainv[NPR], nchain, j, r2;
    if
    :: atomic {
           closedFlag = true;
           closeLocked = true;
#if MUTANT == 1
           claim(CONSUMERS, 1, wc);
#else
           claimAll(CONSUMERS, wc);
#endif
#if MUTANT == 14
           claimAll(RANGES, wr);
#endif
#if MUTANT != 13
           do
           :: rlen > 0 ->
               claimFirst();
               r2 = 0;
#if MUTANT == 1
               break
#endif
           :: else -> break
           od
#endif
       };
       postWakeups();
       closeReturned = true
    :: skip
    fi
}

/* A statement over every producer p: X(p) for each, joined by J. */
#if NPR > 4
#define EACHP(X, J) (X(0) J X(1) J X(2) J X(3) J X(4))
#elif NPR > 3
#define EACHP(X, J) (X(0) J X(1) J X(2) J X(3))
#elif NPR > 2
#define EACHP(X, J) (X(0) J X(1) J X(2))
#elif NPR > 1
#define EACHP(X, J) (X(0) J X(1))
#else
#define EACHP(X, J) (X(0))
#endif

/* In every state: every post has a sleeper to take it (a post is made only
 * to a sleeper: no system call when nobody sleeps; a producer's only to it,
 * once, after its claim), and the first in line does not wait while its
 * room is free. */
#define POSTTAKEN(p) (rpermit[p] == 0 || (rpermit[p] == 1 && rclaimed[p]))
#define POSTSTAKEN \
    (permits[CONSUMERS] <= sleeping[CONSUMERS] && permits[RANGES] <= sleeping[RANGES] && EACHP(POSTTAKEN, &&))
#ifdef PROGRESS  /* there the claim stands for this too */
#define FIRSTWAITS true
#else
#define FIRSTWAITS (rlen == 0 || ROOM < NEED(rline[0]))
#endif
/* The code's own counts, checked for the code only: the mutants must be
 * caught by what the code promises. */
#if MUTANT == 0
#define PROMISE(p) promise[p]
#define COUNTS \
    (registered[CONSUMERS] >= 0 && registered[CONSUMERS] <= sleeping[CONSUMERS] && \
     promised >= 0 && promised == EACHP(PROMISE, +) && ROOM >= 0)
#else
#define COUNTS true
#endif

/* When no thread can move but by a long sleep's deadline: no thread sleeps
 * while what it waits for is there or the queue is closed (a producer
 * asleep is in line, and the first in line has not its room), and a queue
 * that a take found closed and empty has stayed empty. */
#define CONSUMERSSETTLED (asleep[CONSUMERS] == 0 || (!closedFlag && len(values) == 0))
#if MUTANT == 14
#define INLINE(p) (!pasleep[p] || rin[p] || ((p) < NR && !closedFlag && NEED(p) > ROOM))
#else
#define INLINE(p) (!pasleep[p] || rin[p])
#endif
#define PRODUCERSSETTLED (EACHP(INLINE, &&) && (rlen == 0 || (!closedFlag && ROOM < NEED(rline[0]))))
#define STAYEDDRAINED (!drained || (len(values) == 0 && gotMask == putMask))

active proctype monitor() {
end_watch:
    do
    :: atomic { !(POSTSTAKEN && FIRSTWAITS && COUNTS) -> assert(POSTSTAKEN); assert(FIRSTWAITS); assert(COUNTS) }
    :: timeout ->
#ifndef PROGRESS  /* there the claim below stands for these */
        assert(CONSUMERSSETTLED);
        assert(PRODUCERSSETTLED);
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
 * -f): whenever a thread sleeps while what it waits for is there, or the
 * queue is closed, that ends (it is woken, or the value or room is used), in
 * every run, the runs that end included. A producer asleep out of the line
 * and not claimed has nobody to wake it. */
#if MUTANT == 14
#define LOST(p) (pasleep[p] && (((p) < NR && (closedFlag || NEED(p) <= ROOM)) || ((p) >= NR && !rin[p] && !rclaimed[p])))
#else
#define LOST(p) (pasleep[p] && !rin[p] && !rclaimed[p])
#endif
#define STUCK \
    ((asleep[CONSUMERS] > 0 && (closedFlag || len(values) > 0)) || \
     (rlen > 0 && (closedFlag || ROOM >= NEED(rline[0]))) || EACHP(LOST, ||))
ltl progress { [] (STUCK -> <> !STUCK) }
#endif
