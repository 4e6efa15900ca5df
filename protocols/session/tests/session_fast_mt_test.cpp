// Fast packages from several sender threads of one session while the
// receiving threads hand them to the events and services, and a service
// comes and goes on a receiver.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fast_room.h"

namespace FSpace::Testing {
namespace {

// Three threads send through client 0 and one through client 1 while client 2 only receives. Each
// frame carries its origin in its text, so order, loss and duplicates can be checked for each
// sending thread separately.
TEST(SessionFastMt, FramesFromSeveralThreadsReachEveryOtherMemberOnceInOrder)
{
    FastRoom r(true);
    constexpr int Threads = 3;
    constexpr int Frames = 100;
    std::atomic<bool> stop{false};
    // Counted by the sender threads and checked after the joins. A refused frame would never
    // arrive and would make the waits below run out, so this tells the two causes apart.
    std::atomic<int> refused{0};

    // The passing service writes to a journal of its own; otherwise its lines would mix with the
    // counts of receiver 2.
    Journal extra;
    std::thread churn([&] {
        for (int i = 0; i < 500 && !stop.load(); ++i) {
            FReference<FastService> service(new FastService("x", 9, extra));
            r.session(2).attachService(service);
            r.session(2).detachService(service);
        }
    });
    auto sender = [&](size_t client, int thread) {
        for (int n = 0; n < Frames; ++n) {
            TFBinary<unsigned char> frame = fastBinary("c" + std::to_string(client) + "t" + std::to_string(thread) +
                                                       "f" + std::to_string(n));
            if (!r.session(client).sendVideoData(frame, n)) {
                refused.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.emplace_back(sender, 0, t);
    }
    senders.emplace_back(sender, 1, 0);
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(refused.load(), 0);

    // Receiver -> its expected service lines: every frame of every other
    // member's threads.
    const std::map<size_t, size_t> expected = {{0, Frames}, {1, Threads * Frames}, {2, (Threads + 1) * Frames}};
    for (const auto& [receiver, count] : expected) {
        // The loop names are captured as copies with an initializer because structured bindings
        // cannot be captured directly before C++20. A timeout must not leave the test here, since
        // destroying the running churn thread unjoined would terminate the process.
        EXPECT_TRUE(r.room.meetings.waitFor(
            [&, receiver = receiver, count = count] { return r.journals[receiver].starting("svc ").size() >= count; },
            60000))
            << receiver;
    }
    stop.store(true);
    churn.join();

    for (const auto& [receiver, count] : expected) {
        // Sender and thread -> the frame numbers in the order they came.
        std::map<std::string, std::vector<int>> seen;
        for (const std::string& line : r.journals[receiver].starting("svc 2 ")) {
            // A line such as "svc 2 <id> c0t1f7" yields the text "c0t1f7", which splits at the f
            // into the stream "c0t1" and the number 7.
            const std::string text = line.substr(line.rfind(' ') + 1);
            const size_t f = text.find('f');
            seen[text.substr(0, f)].push_back(std::stoi(text.substr(f + 1)));
        }
        size_t total = 0;
        for (const auto& [stream, numbers] : seen) {
            std::vector<int> inOrder(Frames);
            for (int n = 0; n < Frames; ++n) {
                inOrder[static_cast<size_t>(n)] = n;
            }
            // Equality with 0 to 99 rules out loss, repetition and reordering at once, but only
            // within one thread's stream. Nothing is expected about how the streams interleave.
            EXPECT_EQ(numbers, inOrder) << receiver << " " << stream;
            EXPECT_NE(stream.substr(0, 2), "c" + std::to_string(receiver)) << "own frames came back";
            total += numbers.size();
        }
        // A stream that never arrived has no entry in the map, and only the total reveals it.
        EXPECT_EQ(total, count) << receiver;
        EXPECT_EQ(r.journals[receiver].starting("video ").size(), count) << receiver;
    }
}

}  // namespace
}  // namespace FSpace::Testing
