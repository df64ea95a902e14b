// A job pool: four workers take jobs from one waitqueue and sleep while there
// is none, until the queue is closed and every job has been taken. Each job
// writes its own result, so the results print in the order the jobs were made,
// whichever worker ran them.
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"

// A job: counts the primes below a limit into a result that it alone writes.
class job {
public:
    job(int limit, int& result) : limit(limit), result(result) {}

    void run() {
        std::vector<bool> composite(limit, false);
        int primes = 0;
        for (int i = 2; i < limit; ++i) {
            if (composite[i])
                continue;
            ++primes;
            for (long long m = static_cast<long long>(i) * i; m < limit; m += i) composite[m] = true;
        }
        result = primes;
    }

private:
    int limit;
    int& result;
};

int main() {
    const std::vector<int> limits = {10, 100, 1000, 10000, 100000, 1000000};
    std::vector<int> primes(limits.size());

    waitqueue<std::unique_ptr<job>> work;  // unbounded: enQ waits only at INT_MAX values
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&work] {
            std::unique_ptr<job> next;
            while (work.waitDeQ(next))  // sleeps, using no processor time, while there is nothing to do
                next->run();
            // false: closed, and every job queued before the close has been taken
        });

    for (std::size_t i = 0; i < limits.size(); ++i)
        work.enQ(std::make_unique<job>(limits[i], primes[i]));  // wakes one sleeping worker, if any
    work.close();                                               // no more enQ; sleeping workers wake
    for (std::thread& t : workers) t.join();                    // then join, then destroy the queue

    for (std::size_t i = 0; i < limits.size(); ++i)
        std::printf("primes below %d: %d\n", limits[i], primes[i]);
}
