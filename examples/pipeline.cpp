// A bounded pipeline stage: a reader thread queues records into a waitqueue
// that holds at most 64, sleeping while it is full, through the queue's one
// producer end, which closes the queue when it goes; the writer takes them in
// batches with a time-out, and tells a
// time-out (nothing came for a while: it may look at something else) from the
// end (the queue is closed and every record queued before the close taken).
#include <chrono>
#include <cstdio>
#include <thread>

#include "queue/waitqueue.h"

struct record {
    int id;
    long long value;
};

// Where the records come from: 1000 of them, then no more. Half way it waits
// until the writer has once found nothing to take, so that every run shows a
// time-out as well as the end.
class source {
public:
    // Fills r with the next record and returns true, or returns false when
    // there are no more. Called by the reader alone.
    bool read(record& r) {
        if (next > total)
            return false;
        if (next == total / 2 + 1) {
            int word;
            idleWriter.waitDeQ(word);
        }
        r = record{next, static_cast<long long>(next) * next};
        ++next;
        return true;
    }

    // The writer has timed out. Called by the writer alone.
    void idle() {
        ++idles;
        idleWriter.enQ(idles);
    }

    void report() const {
        std::printf("time-outs before the end: %s\n", idles > 0 ? "at least one" : "none");
    }

private:
    static constexpr int total = 1000;
    int next = 1;
    int idles = 0;
    waitqueue<int> idleWriter;
};

// Where the records go: counts them, adds their values, checks their order.
class sink {
public:
    void write(const record* batch, int n) {
        for (int i = 0; i < n; ++i) {
            inOrder = inOrder && batch[i].id == written + 1;
            ++written;
            sum += batch[i].value;
        }
    }

    void report() const {
        std::printf("records written: %d, in order: %s\n", written, inOrder ? "yes" : "no");
        std::printf("sum of their values: %lld\n", sum);
    }

private:
    int written = 0;
    long long sum = 0;
    bool inOrder = true;
};

int main() {
    using namespace std::chrono_literals;  // 20ms
    source in;                             // where the records come from
    sink out;                              // where they go

    waitqueue<record> parsed(64);  // at most 64 records queued: a fast reader cannot run away
    parsed.reserve(64);            // storage for all of them, now

    // The reader holds the one producer end: when it goes, the queue closes.
    std::thread reader([&in, end = parsed.producer()]() mutable {
        for (record r; in.read(r);) end->enQ(r);  // sleeps while 64 records wait
        end.reset();  // the last producer end: the queue closes; the writer still takes what is queued
    });

    record batch[16];
    for (;;) {
        const int n = parsed.waitDeQ(batch, 16, 20ms);  // up to 16; sleeps until at least one, or 20 ms
        if (n > 0) {
            out.write(batch, n);
            continue;
        }
        if (parsed.closed() && parsed.size() == 0)
            break;  // the end: closed, and every record taken
        in.idle();  // the time-out: nothing came for 20 ms; look at something else
    }
    reader.join();  // join before the queue is destroyed

    out.report();
    in.report();
}
