// waitlock: the lock a waitqueue takes unless its Lock parameter names
// another. On Linux, oslock's futex word, but only one thread at a time spins
// for it while it is held, and none while a thread sleeps on it; the others
// sleep at once. Elsewhere, oslock itself.
#pragma once

#include "queue/oslock.h"

// What waitlock promises is what oslock promises (queue/oslock.h): an
// unnamed, unowned, non-recursive BasicLockable lock, with the same failure
// policy. On Linux a thread that finds it held spins, if no other thread
// spins or sleeps on it, for about 100 pauses (a few microseconds), then
// sleeps on the futex: the threads of a pipeline or a job pool take turns on
// a queue's lock, and where each of them spun for it they spent up to two
// thirds of their processor time spinning, while one producer and one
// consumer, or one sender and its echo, still find the word given up within
// the spin (docs/notebook/waiting.md).
#if defined(MTQUEUE_OS_FUTEX)
using waitlock = mtqueue_detail::futexlock<mtqueue_detail::oneWhileNoneSleeps, 100>;
#else
using waitlock = oslock;
#endif
