/* waitqueue's waiting protocol for SPIN: the values (counted, not named),
 * the closed flag, the three sleepers lists with their registered counts and
 * their semaphores, and the threads that put, take and close.
 *
 * Each hold of the queue's lock is one atomic step: everything a hold reads
 * or writes is the lock's, so the holds of different threads cannot
 * interleave inside one. Each semaphore call (post, wait, a timed wait, the
 * non-blocking take) is one step, as the semaphore makes it atomic under its
 * own mutex. The posts an attempt owes are separate steps after its hold.
 *
 * Configuration, given to spin with -D:
 *   NP, NC  producers and consumers            NV  values per producer (1 or 2)
 *   CAP     capacity, 0 for unbounded          PT, CT  producers', consumers' waits:
 *   RANGE   producer 0 puts its two values         0 untimed, 1 timed, 2 the first
 *           as one range                           one timed, the others untimed
 *   BULK    consumer 0 takes up to two at once RAISE  one copy or assignment of T
 *   MUTANT  0 for the code as it is, 1 to 8        in the run may raise
 *           for the faults listed in README.md
 */

#ifndef NP
#define NP 2
#endif
#ifndef NC
#define NC 2
#endif
#ifndef NV
#define NV 1
#endif
#ifndef CAP
#define CAP 0
#endif
#ifndef PT
#define PT 0
#endif
#ifndef CT
#define CT 0
#endif
#ifndef RANGE
#define RANGE 0
#endif
#ifndef BULK
#define BULK 0
#endif
#ifndef RAISE
#define RAISE 0
#endif
#ifndef MUTANT
#define MUTANT 0
#endif

#define NT (NP + NC)  /* threads: every count of sleepers or permits stays within it */

/* The sleepers lists. */
#define CONSUMERS 0
#define PRODUCERS 1
#define RANGEPRODUCERS 2

/* What one attempt, or one waiting call, comes to. */
#define DONE 0
#define CLOSED 1    /* a take found the queue closed and empty; a put raised queueclosed */
#define WAIT 2
#define RAISED 3    /* T's copy or assignment raised */
#define TIMEDOUT 4
#define WITHDRAWN 5
#define TOOK 6      /* takePost took a permit */

#define ROOMFOR(k) (CAP == 0 || nq + (k) <= CAP)

byte nq;          /* values.size() */
bool closedFlag;
byte registered[3];
byte permits[3];  /* each list's ossemaphore count */

/* Ghosts: they record what the checks need and steer nothing. */
byte asleep[3];       /* threads in an untimed sleep (semaphore.wait) on the list */
byte raises;          /* raises so far: at most RAISE in a run */
bool closeLocked;     /* close has taken the lock */
bool closeReturned;
bool drained;         /* a take returned false on a closed, empty queue */

/* sleepers::claim(n): up to n registered sleepers, whose posts the caller owes. */
inline claim(l, n, owed) {
    if
    :: registered[l] <= n -> owed = owed + registered[l]; registered[l] = 0
    :: else -> owed = owed + n; registered[l] = registered[l] - n
    fi
}

/* handOnWakeups: an attempt that raised passes on the wake-up it may have used. */
inline handOnWakeups() {
    if
    :: MUTANT != 8 && nq > 0 -> claim(CONSUMERS, 1, wc)
    :: else
    fi;
    if
    :: MUTANT != 8 && (CAP == 0 || nq < CAP) -> claim(PRODUCERS, 1, wp); claim(RANGEPRODUCERS, NT, wr)
    :: else
    fi
}

/* takeDone(k): the room of k taken values goes to up to k producers and to
 * every range producer, in a bounded queue. */
inline takeDone(k) {
    if
    :: k > 0 && CAP > 0 -> claim(PRODUCERS, (MUTANT == 5 -> 1 : k), wp); claim(RANGEPRODUCERS, NT, wr)
    :: else
    fi
}

/* The join in attemptOnce, in the hold that found it must wait. */
inline joinIfWaiting(join) {
    if
    :: res == WAIT && join ->
        registered[list]++;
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
    :: owed > 0 -> atomic { permits[l] = permits[l] + owed; owed = 0 }
    :: else
    fi
}

/* wakeups::post: the consumers, then the producers, then the range producers. */
inline postWakeups() {
    post(CONSUMERS, wc);
    post(PRODUCERS, wp);
    post(RANGEPRODUCERS, wr)
}

/* putOne (k == 1) or the range enQ's attempt (k > 1), inside the hold. */
inline putOnce() {
    if
#if MUTANT == 4
    :: res == CLOSED
#else
    :: closedFlag -> res = CLOSED; handOnWakeups()  /* refuseIfClosed raised queueclosed */
#endif
    :: else ->
        if
        :: !ROOMFOR(k) -> res = WAIT
        :: else ->
            if
            :: raises < RAISE -> raises++; res = RAISED; handOnWakeups()
            :: true ->
                nq = nq + k;
                late = closeLocked;
#if MUTANT != 3
                claim(CONSUMERS, k, wc);
#endif
                res = DONE
            fi
        fi
    fi
}

/* takeInto (k == 1) or takeSome (up to k), inside the hold. */
inline takeOnce() {
    if
    :: nq == 0 && closedFlag -> res = CLOSED; drained = true
    :: nq == 0 && !closedFlag -> res = WAIT
    :: nq > 0 ->
        n = (nq < k -> nq : k);
        if
        :: true -> nq = nq - n; takeDone(n); res = DONE
        :: raises < RAISE ->
            /* The write of value j + 1 raised: j were taken, the rest stays. */
            raises++;
            if
            :: n = 0
            :: n > 1 -> n = 1
            fi;
            nq = nq - n;
            takeDone(n);
            handOnWakeups();
            res = RAISED
        fi;
        n = 0
    fi
}

/* attemptOnce: one hold of the lock for the attempt, and the join when it
 * must wait and join is set; then the posts it owes. */
inline attempt(join) {
#if MUTANT == 3
    /* The consumer is claimed and posted in a hold before the one that pushes. */
    atomic {
        if
        :: list != CONSUMERS && !closedFlag && ROOMFOR(k) -> claim(CONSUMERS, k, wc)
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

/* takeOwedPostOrWithdraw, after a timed sleep ran out: withdraw from the
 * list or, when every sleeper on it has been claimed, take the post that is
 * on its way. Its yield-and-retry is a blocking guard, so that a thread
 * caught in it for good is an invalid end state. Sets res to WITHDRAWN or TOOK. */
inline takeOwedPostOrWithdraw() {
#if MUTANT == 7
    /* The old form: withdraw, or wait for the post without limit. */
    atomic {
        if
        :: registered[list] > 0 -> registered[list]--; res = WITHDRAWN
        :: else -> res = WAIT
        fi
    };
    if
    :: res == WAIT -> atomic { permits[list] > 0 -> permits[list]--; res = TOOK }
    :: else
    fi
#else
    do
    :: atomic {
           if
           :: registered[list] > 0 || MUTANT == 2 -> registered[list]--; res = WITHDRAWN; break  /* withdraw */
           :: else
           fi
       };
       atomic {
           if
           :: permits[list] > 0 -> permits[list]--; res = TOOK; break  /* takePost */
           :: else
           fi
       };
       registered[list] > 0 || permits[list] > 0  /* yield, and go round again */
    od
#endif
}

/* await: attempts, a consumer's first ones (the spin) without joining, a
 * producer's joining from the first, then joining the list and sleeping on it
 * between attempts. Ends with res DONE, CLOSED, RAISED or TIMEDOUT, and
 * sleepNext false. */
inline await() {
    sleepNext = (list != CONSUMERS);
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
           :: skip                            /* another try during the spin */
           fi
       :: sleepNext && !timed ->
end_sleep: atomic { permits[list] > 0 -> permits[list]--; asleep[list]-- }
       :: sleepNext && timed ->
           if
           :: atomic { permits[list] > 0 -> permits[list]-- }
           :: atomic { permits[list] == 0 -> sleepNext = false };  /* sleepUntil timed out */
               takeOwedPostOrWithdraw();
               if
               :: res == TOOK ->
                   /* One last attempt, without joining. */
                   attempt(false);
                   if
                   :: res == WAIT -> res = TIMEDOUT
                   :: else
                   fi
               :: else -> res = TIMEDOUT
               fi;
               break
           fi
       fi
    od
}

active [NP] proctype producer() {
    bool timed = (PT == 1 || (PT == 2 && _pid == 0));
    byte k = ((RANGE && _pid == 0) -> 2 : 1);
    byte list = (k > 1 -> RANGEPRODUCERS : PRODUCERS);
    byte left = NV;
    byte res, wc, wp, wr, n;
    bool sleepNext, late;
    do
    :: await();
       if
       :: res == DONE ->
           /* No enQ returns normally after close has returned, unless it
            * queued before close took the lock. */
           assert(!(late && closeReturned));
           late = false;
           left = left - k;
           if
           :: left == 0 -> break
           :: else
           fi
       :: res == CLOSED -> break
       :: res == TIMEDOUT || res == RAISED -> res = DONE; break  /* the producer gives up */
       :: res == TIMEDOUT || res == RAISED -> res = DONE         /* it tries the same value again */
       fi
    od
}

active [NC] proctype consumer() {
    bool timed = (CT == 1 || (CT == 2 && _pid == NP));
    byte k = ((BULK && _pid == NP) -> 2 : 1);
    byte list = CONSUMERS;
    byte res, wc, wp, wr, n;
    bool sleepNext, late;
    do
    :: await();
       if
       :: res == DONE
       :: res == CLOSED -> break
       :: res == TIMEDOUT || res == RAISED -> res = DONE; break  /* the consumer stops taking */
       :: res == TIMEDOUT || res == RAISED -> res = DONE         /* it goes on taking */
       fi
    od
}

/* close: comes at any point, or never. It claims every sleeper (claimAll). */
#define CLOSECLAIMS (MUTANT == 1 -> 1 : NT)

active proctype closer() {
    byte wc, wp, wr;
    if
    :: atomic {
           closedFlag = true;
           closeLocked = true;
           claim(CONSUMERS, CLOSECLAIMS, wc);
           claim(PRODUCERS, CLOSECLAIMS, wp);
           claim(RANGEPRODUCERS, CLOSECLAIMS, wr)
       };
       postWakeups();
       closeReturned = true
    :: skip
    fi
}

#define BOUNDS \
    (registered[CONSUMERS] <= NT && registered[PRODUCERS] <= NT && registered[RANGEPRODUCERS] <= NT && \
     permits[CONSUMERS] <= NT && permits[PRODUCERS] <= NT && permits[RANGEPRODUCERS] <= NT && \
     nq <= NP * NV && (CAP == 0 || nq <= CAP))

/* When no thread can move: no thread sleeps without limit while what it
 * waits for is there or the queue is closed, and a queue that a take found
 * closed and empty has stayed empty. */
#define CONSUMERSSETTLED (asleep[CONSUMERS] == 0 || (!closedFlag && nq == 0))
#define PRODUCERSSETTLED \
    ((asleep[PRODUCERS] == 0 || (!closedFlag && !ROOMFOR(1))) && \
     (asleep[RANGEPRODUCERS] == 0 || (!closedFlag && !ROOMFOR(2))))
#define STAYEDDRAINED (!drained || nq == 0)

active proctype monitor() {
end_watch:
    if
    :: atomic { !BOUNDS -> assert(BOUNDS) }
    :: timeout -> assert(CONSUMERSSETTLED); assert(PRODUCERSSETTLED); assert(STAYEDDRAINED)
    fi
}
