// The mtqueue test program: shows first-in, first-out order and node reuse on
// a few values, then times three runs that fill, drain and refill the queue.
// It reads no input; every count and text is a constant here.
#include <iostream>

#include "queue/mtqueue.h"
#include "timing/stopwatch.h"

namespace {

const int loadItems = 500000;

// What a load run left behind and what it cost.
void report(mtqueue<int>& q, const stopwatch& sw) {
    std::cout << "\n  size of queue          = " << q.size()
              << "\n  size of free node pool = " << q.poolSize()
              << "\n  elapsed time           = " << static_cast<long>(sw.elapsed()) << "\n\n";
}

// Writes the heading, times loadItems calls of step (handed 0, 1, 2, ...),
// then reports. Only the loop is timed: the heading comes before start and the
// report after stop.
template <typename Step>
void timedRun(mtqueue<int>& q, stopwatch& sw, const char* heading, Step step) {
    std::cout << heading;
    sw.start();
    for (int i = 0; i < loadItems; ++i) step(i);
    sw.stop();
    report(q, sw);
}

}  // namespace

// Nothing is caught: an allocation failure in enQ ends the process abnormally.
int main() {
    std::cout << "\n  Testing mtqueue with node pool "
              << "\n ================================\n";
    std::cout << "\n  Testing queued values "
              << "\n -----------------------\n";

    mtqueue<int> q;
    int n = 7;
    int i;

    // Each label is written before its value is enqueued.
    std::cout << "\n  ";
    for (i = 0; i < n - 2; ++i) {
        std::cout << "enQing " << i;
        q.enQ(i);
        if (i != n - 3)
            std::cout << ", ";
    }

    // Separate statements, so the three deQ calls happen in this order.
    std::cout << "\n  "
              << "deQing " << q.deQ() << ", ";
    std::cout << "deQing " << q.deQ() << ", ";
    std::cout << "deQing " << q.deQ();

    std::cout << "\n  "
              << "enQing " << n - 2 << ", ";
    q.enQ(n - 2);
    std::cout << "enQing " << n - 1;
    q.enQ(n - 1);

    // Ends on size, so the empty queue is never asked for a value.
    std::cout << "\n  ";
    while (q.size() > 0) {
        int v = q.deQ();
        std::cout << "deQing " << v;
        if (q.size() > 0)
            std::cout << ", ";
    }
    std::cout << std::endl;

    std::cout << "\n  Testing node pool stores and retrieves "
              << "\n ----------------------------------------\n";
    stopwatch sw;

    timedRun(q, sw,
             "\n ---------------------------------------------"
             "\n  enQueuing a large number of items "
             "\n  should fill queue but leave node pool empty"
             "\n ---------------------------------------------\n",
             [&q](const int& item) { q.enQ(item); });
    timedRun(q, sw,
             "\n --------------------------------------------"
             "\n  deQueuing until queue is empty "
             "\n  should fill node pool while emptying queue"
             "\n --------------------------------------------\n",
             [&q](int) { q.deQ(); });
    timedRun(q, sw,
             "\n --------------------------------------------"
             "\n  enQueuing a large number of items "
             "\n  should fill queue while emptying node pool "
             "\n --------------------------------------------\n",
             [&q](const int& item) { q.enQ(item); });
}
