// The bounded 1-3-1 record pipeline of bench/pipeline_bench.cpp written with
// Go's channels, as a peer of waitqueue's: a generator, three transformers and
// an aggregator, 1,000,000 records of 24 bytes through two channels of
// capacity 1024 (-capacity 0: unbuffered, the peer of waitqueue's rendezvous;
// -shape pingpong runs bench/go/pingpong.go instead). The goroutines wait at a start line and are let go together;
// a run's wall time runs from then until the aggregator is done, its
// processor time (user + system of the whole process, from getrusage) over
// the same span. The aggregator's tally must equal what the generator sent,
// transformed, and the sampled length of the first channel must stay within
// its capacity, as in the C++ rows; a run that fails either check exits with
// status 1. Each run prints one line of JSON for bench/series.py:
//
//	{"real_ms": 276.1, "cpu_ms": 1030.2, "user_ms": 980.0, "sys_ms": 50.2, "peak_len": 1024}
//
// GOMAXPROCS is left to the runtime, which takes the cores the process may
// use, so that taskset limits it as it limits the C++ rows.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"runtime"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

const (
	records      = 1000000
	transformers = 3
	// The generator samples its channel's length once per this many records.
	sampleEvery = 256
)

// The C++ pipeline's record: 24 bytes, copied by value from stage to stage.
type record struct {
	id  int64
	x   float64
	k   int32
	pad int32
}

func generated(id int64) record {
	return record{id: id, x: 0.5 * float64(id), k: int32(id % 1000)}
}

func transform(r *record) {
	r.x = r.x*1.5 + float64(r.k)
	r.k = 3*r.k + 1
}

// What the aggregator adds up; equal to what the generator sent, transformed,
// exactly when every record arrived once (xs is kept so that the work is done,
// not compared).
type tally struct {
	count, ids, ks int64
	idSquares      uint64
	xs             float64
}

func (t *tally) add(r *record) {
	t.count++
	t.ids += r.id
	t.ks += int64(r.k)
	t.idSquares += uint64(r.id) * uint64(r.id)
	t.xs += r.x
}

func (t *tally) same(o *tally) bool {
	return t.count == o.count && t.ids == o.ids && t.ks == o.ks && t.idSquares == o.idSquares
}

func expected() tally {
	var t tally
	for id := int64(0); id < records; id++ {
		r := generated(id)
		transform(&r)
		t.add(&r)
	}
	return t
}

// Each goroutine arrives and waits; release returns the moment it let them go.
type startLine struct {
	ready atomic.Int32
	open  atomic.Bool
}

func (l *startLine) arrive() {
	l.ready.Add(1)
	for !l.open.Load() {
		runtime.Gosched()
	}
}

func (l *startLine) release(goroutines int32) time.Time {
	for l.ready.Load() < goroutines {
		runtime.Gosched()
	}
	t0 := time.Now()
	l.open.Store(true)
	return t0
}

type result struct {
	RealMs  float64 `json:"real_ms"`
	CPUMs   float64 `json:"cpu_ms"`
	UserMs  float64 `json:"user_ms"`
	SysMs   float64 `json:"sys_ms"`
	PeakLen int     `json:"peak_len"`
}

func ms(t syscall.Timeval) float64 {
	return float64(t.Sec)*1e3 + float64(t.Usec)*1e-3
}

func usage() syscall.Rusage {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		fmt.Fprintln(os.Stderr, "getrusage:", err)
		os.Exit(2)
	}
	return u
}

// One run of the pipeline through channels of this capacity: its figures,
// and the aggregator's tally.
func run(capacity int) (result, tally) {
	a := make(chan record, capacity)
	b := make(chan record, capacity)
	var line startLine
	var done sync.WaitGroup
	var got tally
	peak := 0
	// The transformers yet to finish; the last one closes b.
	var left atomic.Int32
	left.Store(transformers)

	done.Add(2 + transformers)
	go func() {
		defer done.Done()
		line.arrive()
		for i := int64(0); i < records; i++ {
			a <- generated(i)
			if i%sampleEvery == 0 {
				if n := len(a); n > peak {
					peak = n
				}
			}
		}
		close(a)
	}()
	for t := 0; t < transformers; t++ {
		go func() {
			defer done.Done()
			line.arrive()
			for r := range a {
				transform(&r)
				b <- r
			}
			if left.Add(-1) == 0 {
				close(b)
			}
		}()
	}
	go func() {
		defer done.Done()
		line.arrive()
		for r := range b {
			got.add(&r)
		}
	}()

	r := timed(&line, 2+transformers, &done)
	r.PeakLen = peak
	return r, got
}

// Lets the goroutines go and waits until done: the figures of that span.
func timed(line *startLine, goroutines int32, done *sync.WaitGroup) result {
	t0 := line.release(goroutines)
	before := usage()
	done.Wait()
	after := usage()
	elapsed := time.Since(t0)
	user := ms(after.Utime) - ms(before.Utime)
	sys := ms(after.Stime) - ms(before.Stime)
	return result{RealMs: float64(elapsed.Nanoseconds()) / 1e6, CPUMs: user + sys, UserMs: user, SysMs: sys}
}

func main() {
	runs := flag.Int("runs", 1, "runs of the pipeline, each printed on a line of its own")
	capacity := flag.Int("capacity", 1024, "the channels' capacity; 0 makes them unbuffered")
	shape := flag.String("shape", "pipeline", "pipeline, or pingpong (the round trip through two unbuffered channels)")
	flag.Parse()
	if *shape != "pipeline" && *shape != "pingpong" {
		fmt.Fprintln(os.Stderr, "-shape: pipeline or pingpong")
		os.Exit(2)
	}
	wanted := expected()
	out := json.NewEncoder(os.Stdout)
	for i := 0; i < *runs; i++ {
		var r result
		if *shape == "pingpong" {
			var back int
			if r, back = pingPong(); back != pingPongRounds {
				fmt.Fprintln(os.Stderr, "a value was lost on the way")
				os.Exit(1)
			}
		} else {
			var got tally
			r, got = run(*capacity)
			if !got.same(&wanted) {
				fmt.Fprintln(os.Stderr, "a record was lost, duplicated or not transformed")
				os.Exit(1)
			}
			if r.PeakLen > *capacity {
				fmt.Fprintln(os.Stderr, "more values were queued than the capacity")
				os.Exit(1)
			}
		}
		if err := out.Encode(r); err != nil {
			fmt.Fprintln(os.Stderr, "writing the result:", err)
			os.Exit(2)
		}
	}
}
