#pragma once

// Plain TCP on loopback as the peer of the session benchmarks: one message a
// round, written into one connection and read whole from the other, straight
// or relayed by socat.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../testing/PeerProcess.h"
#include "FUniqueFd.h"

namespace FBench {

inline FSpace::FUniqueFd listenOn(unsigned short& port)
{
    FSpace::FUniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    port = ntohs(address.sin_port);
    return fd;
}

inline FSpace::FUniqueFd connectTo(unsigned short port)
{
    FSpace::FUniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    return {};
}

// Messages of size bytes written into one TCP connection on loopback and
// read whole from the other end, one per iteration: straight, or relayed by
// socat between two connections.
inline void measureLoopbackTcp(benchmark::State& state, size_t size, bool viaSocat)
{
    using namespace FSpace::Testing;
    unsigned short outPort = 0;
    FSpace::FUniqueFd listener = listenOn(outPort);
    unsigned short inPort = outPort;
    ChildProcess socat;
    if (viaSocat) {
        inPort = freeLoopbackPort();
        if (!listener || inPort == 0 ||
            !socat.start({"socat", "-b", "65536",
                          "TCP-LISTEN:" + std::to_string(inPort) + ",bind=127.0.0.1,reuseaddr",
                          "TCP:127.0.0.1:" + std::to_string(outPort)},
                         false)) {
            state.SkipWithError("socat not started");
            return;
        }
    }
    FSpace::FUniqueFd writer;
    waitUntil([&] { return static_cast<bool>(writer = connectTo(inPort)); }, 10000);
    const FSpace::FUniqueFd reader(writer ? accept(listener.get(), nullptr, nullptr) : -1);
    listener.reset();
    if (!writer || !reader) {
        state.SkipWithError("no relay");
        return;
    }
    // A writer thread sends each message the loop asks for, so that a large
    // message never waits on a full socket while nobody reads.
    std::atomic<long> wanted{0};
    std::atomic<bool> stop{false};
    std::thread send([&] {
        const std::string message(size, '\x5a');
        long done = 0;
        while (!stop.load()) {
            if (done >= wanted.load()) {
                std::this_thread::yield();
                continue;
            }
            size_t sent = 0;
            while (sent < size) {
                const ssize_t n = ::send(writer.get(), message.data() + sent, size - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                sent += static_cast<size_t>(n);
            }
            ++done;
        }
    });
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        wanted.fetch_add(1);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(reader.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                state.SkipWithError("relay closed");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    stop.store(true);
    shutdown(writer.get(), SHUT_RDWR);
    send.join();
    writer.reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace FBench
