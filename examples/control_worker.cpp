// A worker that serves two queues: commands on a control queue and records on
// a bounded data queue. One waitDeQAny takes from whichever has something,
// the control queue first, so a command does not wait behind the records
// queued before it; a stop command ends the worker, once it has taken the
// records still queued.
#include <chrono>
#include <cstdio>
#include <thread>

#include "queue/waitany.h"

enum class command { report, stop };

struct record {
    int id;
    long amount;
};

int main() {
    waitqueue<command> control(4);
    waitqueue<record> data(64);
    for (int id = 1; id <= 8; ++id) data.enQ(record{id, id});
    control.enQ(command::report);  // queued after 8 records, taken before them

    std::thread worker([&] {
        long taken = 0, sum = 0;
        command cmd;
        record rec;
        for (;;) {
            const anyresult got = waitDeQAny(std::chrono::steady_clock::time_point::max(), {},
                                             takefrom(control, cmd), takefrom(data, rec));
            if (got.status != queuestatus::done)
                return;  // closed: both queues closed, and everything taken
            if (got.index == 1) {
                ++taken;
                sum += rec.amount;
            } else if (cmd == command::report) {
                std::printf("report: %ld records taken\n", taken);
            } else {
                for (; data.tryDeQ(rec); ++taken) sum += rec.amount;  // what is still queued
                std::printf("stop: %ld records taken, amounting to %ld\n", taken, sum);
                return;
            }
        }
    });

    std::thread producer([&] {
        for (int id = 9; id <= 1000; ++id) data.enQ(record{id, id});  // waits while 64 are queued
        data.close();
    });
    producer.join();
    control.enQ(command::stop);  // every record is queued or taken by now
    worker.join();
}
