// One thread serves a waitqueue and a socket with one epoll loop: the queue's
// notifier is a descriptor like the socket's. Three producer threads put
// values through their producer ends, and the queue closes when the last end
// goes; a client thread sends requests over a socket pair and hangs up. The
// loop waits on both and stops once the queue is closed and empty and the
// client has gone. Linux only (epoll).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "queue/notifier.h"

namespace {

constexpr int producers = 3;
constexpr int perProducer = 1000;
constexpr int requests = 100;

bool fail(const char* what) {
    std::perror(what);
    return false;
}

// Sends each request, a number, and waits for its answer before the next.
void client(int sock) {
    for (int i = 1; i <= requests; ++i) {
        int answer = 0;
        if (write(sock, &i, sizeof i) != sizeof i || read(sock, &answer, sizeof answer) != sizeof answer ||
            answer != 2 * i) {
            std::printf("request %d: wrong answer\n", i);
            break;
        }
    }
    shutdown(sock, SHUT_WR);
}

// The loop. On the queue's notice: clear first, then take until empty, so
// that a value put after the last take sets the descriptor again; a clear
// that finds the queue closed means the takes after it are the last.
bool serve(waitqueue<int>& q, int sock) {
    notifier<int> n(q);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return fail("epoll_create1");
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = n.fd();
    if (epoll_ctl(ep, EPOLL_CTL_ADD, n.fd(), &watch) != 0)
        return fail("epoll_ctl");
    watch.data.fd = sock;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, sock, &watch) != 0)
        return fail("epoll_ctl");

    long taken = 0, sum = 0;
    int answered = 0;
    for (int sources = 2; sources > 0;) {
        epoll_event ready[2];
        const int count = epoll_wait(ep, ready, 2, -1);
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == n.fd()) {
                const bool closed = n.clear();
                int v;
                while (q.tryDeQ(v)) {
                    ++taken;
                    sum += v;
                }
                if (closed) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, n.fd(), nullptr);
                    --sources;
                }
            } else {
                int request = 0;
                if (read(sock, &request, sizeof request) == sizeof request) {
                    const int answer = 2 * request;
                    if (write(sock, &answer, sizeof answer) == sizeof answer)
                        ++answered;
                } else {  // the client hung up
                    epoll_ctl(ep, EPOLL_CTL_DEL, sock, nullptr);
                    --sources;
                }
            }
        }
    }
    close(ep);
    std::printf("queue: %ld values taken, sum %ld, closed by its last producer end\n", taken, sum);
    std::printf("socket: %d requests answered, then the client hung up\n", answered);
    return true;
}

}  // namespace

int main() {
    waitqueue<int> q;
    int socks[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
        std::perror("socketpair");
        return 1;
    }

    std::vector<std::thread> threads;
    {
        auto end = q.producer();
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([mine = end, p] {
                for (int i = 0; i < perProducer; ++i) mine->enQ(p * perProducer + i);
            });
    }  // from here the producers' copies are the only ends
    threads.emplace_back(client, socks[1]);

    const bool served = serve(q, socks[0]);
    for (std::thread& t : threads) t.join();
    close(socks[0]);
    close(socks[1]);
    return served ? 0 : 1;
}
