// The benchmark families that live in files of their own; main registers them.
#pragma once

// waitqueue against the condition-variable queue and moodycamel's blocking
// queue: one producer with one waiting consumer, and a ping-pong through two queues.
void registerWaiting();

// Percentiles of the time a single enQ and a single successful tryDeQ take,
// with P producers and P consumers in steady state.
void registerLatency();
