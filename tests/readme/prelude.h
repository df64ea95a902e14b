// What a code block of the README or the guide leaves to the reader: the
// standard and the library headers, and the reader's own names (a value's
// handler, a job, and for a C++20 block a coroutine type that starts at once).
// Declared, not defined: the blocks are compiled, not linked or run.
#pragma once

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/conqueue.h"
#include "queue/mtqueue.h"
#include "queue/notifier.h"
#include "queue/waitany.h"
#include "queue/waitqueue.h"

void handle(int value);

struct job {
    void run();
};

#if __cplusplus >= 202002L
#include <stop_token>

#include "support/coroutines.h"

// A coroutine that starts at once and frees itself when it ends: the tests' own.
using detached = testing_support::task;
#endif
