// The peer the service-link benchmarks compare against: a request and its
// reply over a raw Unix socket pair, with a blocking reader on each end.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace FBench {

// Each iteration sends one request and waits for the whole reply, so at most one request is under
// way. The request must not be empty, or the server's inner loop would find one pending without
// end.
inline void rawSocketPairRoundTrip(benchmark::State& state, const std::string& request, const std::string& reply)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    // The strings are captured by reference, which holds because the thread is joined before this
    // function returns.
    std::thread server([fd = pair[1], &request, &reply] {
        char buffer[4096];
        std::string pending;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // A stream socket keeps no message bounds, so requests are counted by length: one of
            // 100 bytes arriving as 60 and 40 is answered only after the second read.
            while (pending.size() >= request.size()) {
                pending.erase(0, request.size());
                if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
                    return;
                }
            }
        }
    });
    char buffer[8192];
    for (auto _ : state) {
        if (::write(pair[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < reply.size()) {
            const ssize_t n = ::read(pair[0], buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown ends the server's blocking read, so the join can finish; the descriptors are
    // closed only after it.
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace FBench
