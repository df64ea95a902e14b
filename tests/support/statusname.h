// statusName: a queuestatus as its name, so that a check of statuses fails
// with "stopped" against "done" rather than with two numbers.
#pragma once

#include "queue/waitqueue.h"

namespace testing_support {

inline const char* statusName(queuestatus s) {
    switch (s) {
        case queuestatus::done: return "done";
        case queuestatus::empty: return "empty";
        case queuestatus::full: return "full";
        case queuestatus::closed: return "closed";
        case queuestatus::timedout: return "timedout";
        case queuestatus::stopped: return "stopped";
        case queuestatus::abandoned: return "abandoned";
    }
    return "?";
}

}  // namespace testing_support
