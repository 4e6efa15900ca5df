// The engine's threads racing each other between real clients: the send
// thread, the sessions' ready-to-send and receiving threads, a fourth thread
// that creates and removes the local stream, and a service stop in the middle
// of it all; a RemoteStreamAdded handler that reads the stream list.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_room.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Reads the engine's list from inside RemoteStreamAdded (under the engine's
// lock, on the receiving thread).
class ListReader {
public:
    explicit ListReader(FComSessionEngine& engine) : m_engine(engine)
    {
        engine.RemoteStreamAdded.add(new Delegate(this, &ListReader::added));
    }
    ~ListReader() { m_engine.RemoteStreamAdded.remove(new Delegate(this, &ListReader::added)); }
    std::atomic<int> sawItself{0};
    std::atomic<int> calls{0};

private:
    using Delegate = FEventDelegate<ListReader, FComSessionEngine, FComSessionEngineEventArgs>;
    void added(FComSessionEngine* engine, FComSessionEngineEventArgs& arg)
    {
        calls.fetch_add(1);
        const auto streams = engine->RemoteStreams();
        for (long i = 0; i < streams.getCount(); ++i) {
            if (streams[i].get() == arg.stream.get()) {
                sawItself.fetch_add(1);
            }
        }
    }
    FComSessionEngine& m_engine;
};

TEST(EngineThreads, StreamsChurnWhileFramesFlowAndTheServiceStops)
{
    RoomOptions options;
    options.width = 640;
    options.height = 480;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    ListReader reader(*b.engine);
    FRef<FComSessionEngineStream> first = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(first);
    ASSERT_TRUE(room.converged(b, *a.engine->lastScriptedGrabber(), first->Key()));
    first = nullptr;

    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread churn([&] {
        for (int i = 0; i < 12 && !stop.load(); ++i) {
            const auto type = (i % 3 == 0) ? FComSessionEngineStreamSimple : FComSessionEngineStreamConference;
            if (share(a, type)) {
                made.fetch_add(1);
            }
            if (ScriptedGrabber* grabber = a.engine->lastScriptedGrabber()) {
                for (int k = 0; k < 5; ++k) {
                    grabber->step();
                }
            }
            // Let a pass or two run on this stream (none come once stopped).
            const long target = a.engine->passes() + 2;
            room.slots.waitFor(
                [&] {
                    return stop.load() || a.engine->passes() >= target ||
                           a.engine->State() != FComSessionService::ServiceRunning;
                },
                20000);
            if (i % 4 == 3) {
                a.engine->removeStream();
            }
        }
    });
    // Wait until the churn is under way, then stop the sharer's service
    // while it goes on.
    ASSERT_TRUE(room.slots.waitFor([&] { return made.load() >= 6; }));
    EXPECT_TRUE(a.engine->stop());
    stop = true;
    churn.join();
    EXPECT_EQ(a.engine->State(), FComSessionService::ServiceStopped);
    EXPECT_GT(reader.calls.load(), 1);
    EXPECT_EQ(reader.sawItself.load(), reader.calls.load());

    // Started again, the sharer shares once more and the viewer draws it.
    a.engine->start();
    ASSERT_EQ(a.engine->State(), FComSessionService::ServiceRunning);
    FRef<FComSessionEngineStream> again = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(again);
    ASSERT_TRUE(room.converged(b, *a.engine->lastScriptedGrabber(), again->Key()));
}

// On a relay the engine sends through the session's channel: the sharer's
// send thread writes frames of many pieces while two other threads send
// commands on the same channel. Every message arrives whole.
TEST(EngineThreads, FramesAndCommandsFromSeveralThreadsArriveWholeOnTheRelay)
{
    EngineRoom room(onTheRelay(true, 1024, 768));
    Sharer& a = room.add();
    Sharer& b = room.add();
    ASSERT_EQ(a.client->liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    FRef<FComSessionEngineStream> own = share(b, FComSessionEngineStreamConference);
    ASSERT_TRUE(own);
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamSimple);
    ASSERT_TRUE(stream);
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, stream->Key()));
    const long before = own->CommandsReceived();
    constexpr int perThread = 200;
    std::atomic<bool> go{false};
    auto commands = [&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < perThread; ++i) {
            a.engine->sendCommand(b.id, own->Key(), "MI:1:1:0");
        }
    };
    std::thread first(commands);
    std::thread second(commands);
    go = true;
    for (int i = 0; i < 40; ++i) {
        screen.step();
    }
    first.join();
    second.join();
    ASSERT_TRUE(room.slots.waitFor([&] { return own->CommandsReceived() >= before + 2 * perThread; }))
        << own->CommandsReceived() - before;
    EXPECT_EQ(own->CommandsReceived(), before + 2 * perThread);
    ASSERT_TRUE(room.converged(b, screen, stream->Key()));
}

}  // namespace
