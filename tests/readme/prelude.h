// What a code block of the README leaves to the reader: the standard and the
// library headers, and the reader's own names (a value's handler, a job).
// Declared, not defined: the blocks are compiled, not linked or run.
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/mtqueue.h"
#include "queue/waitany.h"
#include "queue/waitqueue.h"

void handle(int value);

struct job {
    void run();
};
