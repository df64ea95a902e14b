// The ping-pong of bench/waiting_bench.cpp through two unbuffered channels, as
// the peer of waitqueue's rendezvous: one goroutine sends a value through
// there and waits for it to come back through back; the other returns each
// value it receives, plus one. Timed as the pipeline is (bench/go/pipeline.go).
package main

import "sync"

// As many round trips as the C++ rows make.
const pingPongRounds = 20000

// One run: its figures, and the value that came back last (pingPongRounds
// exactly when no value was lost).
func pingPong() (result, int) {
	there := make(chan int)
	back := make(chan int)
	var line startLine
	var done sync.WaitGroup
	v := 0

	done.Add(2)
	go func() {
		defer done.Done()
		line.arrive()
		for i := 0; i < pingPongRounds; i++ {
			back <- <-there + 1
		}
	}()
	go func() {
		defer done.Done()
		line.arrive()
		for i := 0; i < pingPongRounds; i++ {
			there <- v
			v = <-back
		}
	}()
	return timed(&line, 2, &done), v
}
