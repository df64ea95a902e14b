// The benchmark families that live in files of their own; main registers them.
#pragma once

// waitqueue against the condition-variable queue and moodycamel's blocking
// queue: one producer with one waiting consumer, and a ping-pong through two queues.
void registerWaiting();

// Percentiles of the time a single enQ and a single successful tryDeQ take,
// with P producers and P consumers in steady state.
void registerLatency();

// A job pool 1->4, a record pipeline 1->3->1 (one value at a time and in
// batches) and a 1->1 stream of records, on waitqueue and its peers,
// unbounded and bounded: wall and processor time per run.
void registerPipelines();

// A worker serving a control queue and a bounded data queue: waitDeQAny, the
// hand-written two-queue worker and the funnel through one queue of a variant;
// wall and processor time per run, and a control message's latency.
void registerAny();

// An epoll loop on a queue's notifier against a thread's waitDeQ, one and
// four producers; wall and processor time per run.
void registerNotify();
