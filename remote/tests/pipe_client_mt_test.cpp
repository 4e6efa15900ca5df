// The pipe client under threads: requests from many threads while the
// service closes connections and restarts, and read errors racing requests.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "KmoHostServiceCtrl.h"
#include "ServiceSocket.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;
using remotetest::CtrlEvents;

namespace {

using Reply = ServiceSocket::Reply;

ServiceSocket::Script answerStatus(Reply::Mode mode)
{
    return [mode](const ServiceSocket::Request& request) -> std::vector<Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        return {{ServiceSocket::element("Status", {{"RequestData", request.attribute("RequestData")}, {"Value", "online"}}),
                 mode, 0}};
    };
}

// Runs `threads` threads of `perThread` status requests with distinct ids;
// returns the ids whose request reported success.
std::set<uint32_t> requestFromThreads(KmoHostServiceCtrl& ctrl, int threads, int perThread,
                                      const std::function<void(int)>& between = nullptr)
{
    std::mutex lock;
    std::set<uint32_t> sent;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const uint32_t id = static_cast<uint32_t>(t * 10000 + i + 1);
                if (ctrl.requestServiceStatus(id) == 0) {
                    std::lock_guard<std::mutex> guard(lock);
                    sent.insert(id);
                }
                if (between) {
                    between(i);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return sent;
}

// A status request with id 99999 once the racing threads are done. A
// connection the service closed last may still be listed, and fails (and
// goes) with the first send: the second then connects anew.
uint32_t loneRequest(KmoHostServiceCtrl& ctrl)
{
    const uint32_t result = ctrl.requestServiceStatus(99999);
    return result == 0 ? 0 : ctrl.requestServiceStatus(99999);
}

// Every answer belongs to a request made, once. (A request whose messenger
// went while it was written may report failure and still be answered.)
void expectAnswersWereAsked(CtrlEvents& events, int threads, int perThread)
{
    std::set<uint32_t> answered;
    for (const auto& status : events.read(events.statuses)) {
        EXPECT_TRUE(answered.insert(status.requestID).second) << "answered twice: " << status.requestID;
        const uint32_t thread = status.requestID / 10000;
        const uint32_t index = status.requestID % 10000;
        EXPECT_TRUE(status.requestID == 99999 ||
                    (thread < static_cast<uint32_t>(threads) && index >= 1 && index <= static_cast<uint32_t>(perThread)))
            << "never sent: " << status.requestID;
    }
}

TEST(PipeClientThreads, EightThreadsWhileTheServiceClosesAndRestarts)
{
    remotetest::RemoteRoot root;
    ServiceSocket service;
    service.setScript(answerStatus(Reply::Whole));
    ASSERT_TRUE(service.start());
    KmoHostServiceCtrl ctrl(false);
    CtrlEvents events(ctrl);

    std::atomic<bool> done{false};
    std::thread chaos([&] {
        for (int round = 0; round < 6 && !done; ++round) {
            ASSERT_TRUE(service.waitFor([&](const auto&, const auto& requests) {
                return requests.size() >= static_cast<size_t>(round * 20) || done;
            }));
            if (round == 3) {
                service.stop();
                ASSERT_TRUE(service.start());
            } else {
                service.closeAll();
            }
        }
    });
    requestFromThreads(ctrl, 8, 40);
    done = true;
    chaos.join();

    // The link recovers whatever happened.
    ASSERT_EQ(loneRequest(ctrl), 0u);
    ASSERT_TRUE(events.wait([&] {
        for (const auto& status : events.statuses) {
            if (status.requestID == 99999) {
                return true;
            }
        }
        return false;
    }));
    expectAnswersWereAsked(events, 8, 40);
    for (int code : events.read(events.errors)) {
        EXPECT_TRUE(code == 54 || code == ECONNRESET || code == EPIPE) << code;
    }
}

TEST(PipeClientThreads, ReadErrorsRaceRequests)
{
    remotetest::RemoteRoot root;
    ServiceSocket service;
    // Every answer ends its connection.
    service.setScript(answerStatus(Reply::Close));
    ASSERT_TRUE(service.start());
    KmoHostServiceCtrl ctrl(false);
    CtrlEvents events(ctrl);
    const std::set<uint32_t> sent = requestFromThreads(ctrl, 4, 30);
    ASSERT_FALSE(sent.empty());
    // A connection released by a failed send raises nothing of its own, so
    // racing threads may see no error at all; a lone request then shows
    // that the link still works and reports its close.
    const size_t before = events.read(events.errors).size();
    ASSERT_EQ(loneRequest(ctrl), 0u);
    ASSERT_TRUE(events.waitErrors(before + 1));
    expectAnswersWereAsked(events, 4, 30);
    // Each connection the service closed is reported once at most.
    EXPECT_LE(events.read(events.errors).size(), service.connections().size());
    for (int code : events.read(events.errors)) {
        EXPECT_TRUE(code == 54 || code == ECONNRESET) << code;
    }
}

TEST(PipeClientThreads, PerRequestModeFromManyThreads)
{
    remotetest::RemoteRoot root;
    ServiceSocket service;
    service.setScript(answerStatus(Reply::Whole));
    ASSERT_TRUE(service.start());
    KmoHostServiceCtrl ctrl(true);
    CtrlEvents events(ctrl);
    const std::set<uint32_t> sent = requestFromThreads(ctrl, 8, 10);
    ASSERT_EQ(sent.size(), 80u);
    ASSERT_TRUE(events.waitStatuses(80));
    expectAnswersWereAsked(events, 8, 10);
    ASSERT_TRUE(service.waitFor([](const std::vector<ServiceSocket::Connection>& connections, const auto&) {
        for (const auto& connection : connections) {
            if (connection.open) {
                return false;
            }
        }
        return connections.size() == 80;
    }));
}

}  // namespace
