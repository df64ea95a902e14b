// renewableStop: a thread's stop source in a test where a stopper thread
// requests stops at random and the thread, once stopped, takes a new source.
#pragma once

#include <mutex>

#include "queue/stoptoken.h"

namespace testing_support {

// The source is replaced by renew while the stopper may request it, so each
// use holds a mutex of its own.
class renewableStop {
public:
    stoptoken token() {
        std::lock_guard<std::mutex> hold(m);
        return source.get_token();
    }
    void stop() {
        std::lock_guard<std::mutex> hold(m);
        source.request_stop();
    }
    // A new source, if the current one was stopped.
    void renew() {
        std::lock_guard<std::mutex> hold(m);
        if (source.stop_requested())
            source = stopsource();
    }

private:
    std::mutex m;
    stopsource source;
};

}  // namespace testing_support
