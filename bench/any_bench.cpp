// A worker that serves a control queue and a data queue: 1,000,000 records of
// 24 bytes from one producer, and one control message for every 1000 records
// from a second producer, to one consumer; the data bounded at 1024. Taken
// three ways: waitDeQAny over two waitqueues, control listed first; two
// std::queues under one std::mutex, the consumer waiting on one condition
// variable and looking at control first, the data producer waiting for room
// on a second one (as the hand-written bounded queue of the pipelines does);
// and the funnel, one waitqueue<std::variant<control, record>> bounded at 1024.
//
// any/control_data rows: the consumer only adds up what it takes; wall and
// processor time per run. any/control_latency rows: the consumer works 250 ns
// on each record, while the data producer only puts, so the data queue (in
// the funnel, the one queue) stays full: the length it had when each control
// message was sent is reported (len_at_send_mean, len_at_send_min). Each
// control message is timed from just before its put to the return of the take
// that gives it.
#include <benchmark/benchmark.h>

#include <algorithm>  // std::min
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>  // std::pair
#include <variant>
#include <vector>

#include "bench/histogram.h"
#include "bench/meter.h"
#include "bench/pipelines.h"  // record, producersLeft
#include "bench/threads.h"
#include "bench/workloads.h"
#include "queue/waitany.h"

namespace {

constexpr int dataRecords = 1000000;
constexpr int recordsPerControl = 1000;
constexpr int controlMessages = dataRecords / recordsPerControl;
constexpr int dataCapacity = 1024;
// The data producer samples its queue's length once per this many records.
constexpr int sampleEvery = 256;
constexpr std::chrono::nanoseconds slowRecord{250};
constexpr benchclock::time_point noDeadline = benchclock::time_point::max();

// What the control producer sends: its place in order, and when its put began.
struct control {
    long long seq;
    benchclock::time_point sent;
};

// Every worker W:
//   W w;                 its queues empty and open, the data bounded at dataCapacity;
//   putData(r), putControl(c)  append, waiting for room where the queue is bounded
//                        (a control put that failed shows as a message missing at the end);
//   finishData(), finishControl()  called by each producer after its last put;
//   take(c, r)           wait for a message: 0 with c written, 1 with r written,
//                        -1 once both producers have finished and all is taken;
//   dataLength()         about how many records wait (the funnel: messages).

class anyWorker {
public:
    anyWorker() : data(dataCapacity) { data.reserve(dataCapacity); }
    void putData(const record& r) { data.enQ(r); }
    void putControl(const control& c) { controls.waitEnQ(c, noDeadline, never); }
    void finishData() { data.close(); }
    void finishControl() { controls.close(); }
    int take(control& c, record& r) {
        return waitDeQAny(noDeadline, never, takefrom(controls, c), takefrom(data, r)).index;
    }
    int dataLength() const { return data.size(); }

private:
    const stoptoken never;
    waitqueue<control> controls;
    waitqueue<record> data;
};

class handWorker {
public:
    void putData(const record& r) {
        {
            std::unique_lock<std::mutex> hold(m);
            room.wait(hold, [&] { return data.size() < dataCapacity; });
            data.push(r);
        }
        ready.notify_one();
    }
    void putControl(const control& c) {
        {
            std::lock_guard<std::mutex> hold(m);
            controls.push(c);
        }
        ready.notify_one();
    }
    void finishData() { finish(); }
    void finishControl() { finish(); }
    int take(control& c, record& r) {
        std::unique_lock<std::mutex> hold(m);
        ready.wait(hold, [&] { return !controls.empty() || !data.empty() || producers == 0; });
        if (!controls.empty()) {
            c = controls.front();
            controls.pop();
            return 0;
        }
        if (data.empty())
            return -1;
        r = data.front();
        data.pop();
        hold.unlock();
        room.notify_one();
        return 1;
    }
    int dataLength() {
        std::lock_guard<std::mutex> hold(m);
        return static_cast<int>(data.size());
    }

private:
    void finish() {
        {
            std::lock_guard<std::mutex> hold(m);
            --producers;
        }
        ready.notify_all();
    }

    std::mutex m;
    std::condition_variable ready, room;
    std::queue<control> controls;
    std::queue<record> data;
    int producers = 2;  // yet to finish
};

class funnelWorker {
    using message = std::variant<control, record>;

public:
    funnelWorker() : q(dataCapacity) { q.reserve(dataCapacity); }
    void putData(const record& r) { q.enQ(message(r)); }
    void putControl(const control& c) { q.waitEnQ(message(c), noDeadline, never); }
    void finishData() { finish(); }
    void finishControl() { finish(); }
    int take(control& c, record& r) {
        message got;
        if (q.waitDeQ(got, noDeadline, never) != queuestatus::done)
            return -1;
        if (const control* p = std::get_if<control>(&got)) {
            c = *p;
            return 0;
        }
        r = std::get<record>(got);
        return 1;
    }
    int dataLength() const { return q.size(); }

private:
    void finish() {
        if (producers.lastOne())
            q.close();
    }

    const stoptoken never;
    waitqueue<message> q;
    producersLeft producers{2};
};

// What a run delivered: equal to what was sent exactly when every record and
// every control message arrived once, the control messages in order.
struct delivered {
    long long records = 0, ids = 0, controls = 0, seqs = 0;
    bool inOrder = true;
    bool complete() const {
        const long long n = dataRecords, k = controlMessages;
        return inOrder && records == n && ids == n * (n - 1) / 2 && controls == k && seqs == k * (k - 1) / 2;
    }
};

// Stands for what a slow consumer does with a record.
void workOn(std::chrono::nanoseconds cost) {
    const benchclock::time_point until = benchclock::now() + cost;
    while (benchclock::now() < until) {
    }
}

// The data producer puts its records and, after every recordsPerControl of
// them, a tick that lets the control producer send one message: the same
// pacing for every worker.
template <typename Worker>
void controlAndData(benchmark::State& state, std::chrono::nanoseconds perRecord) {
    runMeter meter;
    loghistogram latency;
    double lengthAtSend = 0;
    int shortestAtSend = dataCapacity;
    for (auto _ : state) {
        Worker w;
        waitqueue<int> ticks;
        startLine line;
        delivered got;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            line.arrive();
            for (int i = 0; i < dataRecords; ++i) {
                w.putData(record{i, 0.5 * i, i % recordsPerControl, 0});
                if (i % sampleEvery == 0)
                    meter.sample(w.dataLength());
                if ((i + 1) % recordsPerControl == 0)
                    ticks.enQ(i);
            }
            ticks.close();
            w.finishData();
        });
        threads.emplace_back([&] {
            line.arrive();
            for (int seq = 0, tick; ticks.waitDeQ(tick); ++seq) {
                const int length = w.dataLength();
                lengthAtSend += length;
                shortestAtSend = std::min(shortestAtSend, length);
                w.putControl(control{seq, benchclock::now()});
            }
            w.finishControl();
        });
        threads.emplace_back([&] {
            line.arrive();
            control c{};
            record r{};
            for (int from; (from = w.take(c, r)) >= 0;) {
                if (from == 0) {
                    latency.record(nsSince(c.sent));
                    got.inOrder = got.inOrder && c.seq == got.controls;
                    ++got.controls;
                    got.seqs += c.seq;
                } else {
                    if (perRecord.count() > 0)
                        workOn(perRecord);
                    ++got.records;
                    got.ids += r.id;
                }
            }
        });
        meter.run(state, line, threads);
        if (!got.complete()) {
            state.SkipWithError("a record or a control message was lost, duplicated or out of order");
            return;
        }
        if (meter.peakLength() > dataCapacity) {
            state.SkipWithError("more records were queued than the capacity");
            return;
        }
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * (dataRecords + controlMessages));
    state.counters["control_p50_us"] = static_cast<double>(latency.percentile(0.50)) / 1e3;
    state.counters["control_p99_us"] = static_cast<double>(latency.percentile(0.99)) / 1e3;
    state.counters["control_max_us"] = static_cast<double>(latency.max()) / 1e3;
    state.counters["len_at_send_mean"] =
        lengthAtSend / (static_cast<double>(state.iterations()) * controlMessages);
    state.counters["len_at_send_min"] = shortestAtSend;
}

template <typename Worker>
void registerWorker(const std::string& name) {
    for (const auto& [family, perRecord] : {std::pair{"any/control_data/", std::chrono::nanoseconds{0}},
                                            std::pair{"any/control_latency/", slowRecord}})
        benchmark::RegisterBenchmark((family + name).c_str(), controlAndData<Worker>, perRecord)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerAny() {
    registerWorker<anyWorker>("waitDeQAny");
    registerWorker<handWorker>("hand_written");
    registerWorker<funnelWorker>("funnel_variant");
}
