// The desktop-sharing engine: one client sharing a 1920 x 1080 desktop in
// colour mode 32, 5 % of its blocks changed a step, to one viewer through the
// loopback session server (pictures a second, milliseconds from the change
// to the identical picture), beside a plain service writing the same slot
// bytes through the same server (at once, and on the session's ready-to-send
// tick as the engine does); and the engine channel reader over 1,000
// small messages beside std::memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/scripted_session.h"
#include "LoopbackSessionSlots.h"
#include "../testing/sharing/TestSessionEngine.h"
#include "bench_ratio.h"
#include "engine_clipboard_meeting.h"
#include "loopback_session_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

// In blocks of 256 x 256 this desktop takes 8 columns and 5 rows, the last of each only partly
// filled. changeBlocks has those counts written in, so a new size must be carried over there.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// --- The channel reader ---------------------------------------------------------------

std::string smallMessages(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        FComSessionEngineDataHeader header;
        // The length covers the 24 header bytes and the 8 that follow, so 1,000 messages make
        // 32,000 bytes. If the two disagreed, the reader would lose its place in the stream.
        header.iLength = 32;
        header.key = FEngineKey(2, 0, 1);
        header.iType = 4;
        unsigned char bytes[24];
        header.write(bytes);
        out.append(reinterpret_cast<const char*>(bytes), 24);
        out.append(8, static_cast<char>(i));
    }
    return out;
}

// Packages are queued and handed to the session by direct calls, with no network between. Each
// round delivers all the messages as a single package.
void BM_EngineChannelReader(benchmark::State& state)
{
    OnlineScriptedSession h;
    // Client 2 is announced first, because the data packages below name it as their source.
    h.packager->enqueue(frameOf("<ClientUpdateNotification><client><iClientId>2</iClientId></client>"
                                "</ClientUpdateNotification>",
                                std::string()));
    h.session->onPackageReceived(h.packager, 0);
    FComSessionEngine::Timing timing;
    // One hour, far beyond the length of a run.
    timing.readyWaitMs = 3600000;
    FReference<TestSessionEngine> engine(new TestSessionEngine(timing));
    engine->start();
    h.session->attachService(engine);
    const std::string bytes = smallMessages(static_cast<int>(state.range(0)));
    // The client and channel numbers here are the ones asked about after the loop, and iDataLen
    // must equal the bytes that follow the header.
    const std::string header = "<SessionData><iSourceClientId>2</iSourceClientId><iChannelId>4663</iChannelId>"
                               "<iDataLen>" +
                               std::to_string(bytes.size()) + "</iDataLen></SessionData>";
    const std::string frame = frameOf(header, bytes);
    for (auto _ : state) {
        h.packager->enqueue(frame);
        h.session->onPackageReceived(h.packager, 0);
    }
    // Bytes still waiting on the channel would mean the engine had not read them, and the time
    // would describe storing instead of reading.
    if (h.session->getDataSize(2, 4663) != 0) {
        state.SkipWithError("messages left unread");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    engine->stop();
    h.session->detachAllServices();
}
BENCHMARK(BM_EngineChannelReader)->Arg(1000);

// The lower bound for the reader: the same bytes moved once, without being parsed.
void BM_MemcpySameBytes(benchmark::State& state)
{
    const std::string bytes = smallMessages(static_cast<int>(state.range(0)));
    std::vector<char> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as seen elsewhere, so it cannot leave the copy
        // out.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(1000);

// --- Sharing through the server -------------------------------------------------------

// A sharer and a viewer in one session of the loopback server with its slot tables.
struct SharingPair {
    // slots is built on pair.meetings, so pair has to be declared before it.
    SharingPair() : slots(pair.meetings) {}

    // The callback supplies the service for member 0, the sharer, and then for member 1, the
    // viewer. The first member has joined before the second is created, so the indexes of sessions
    // keep that order. The result is false as soon as the server, a connection or a join fails.
    bool join(const std::function<FReference<FComSessionService>(size_t)>& service)
    {
        if (!pair.server.start()) {
            return false;
        }
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        pair.meetings.setJoinScript(script);
        const int id = pair.meetings.openSession(L"pw");
        FComSessionTiming timing;
        timing.keepAliveMs = 600000;
        for (size_t i = 0; i < 2; ++i) {
            FComSessionTestDriver* raw = pair.add(true, timing);
            // layers.back() is the layer of the session just added, so this must come straight
            // after add.
            pair.layers.back()->useSlots(&slots);
            FReference<FComSessionService> s = service(i);
            s->start();
            raw->attachService(s);
            // The join is sent from the capability reply, so the handler must be in place before
            // initConnection. It captures raw and id by value because it is called after this
            // statement has finished.
            raw->onCapabilityReply = [raw, id](FComSession::CapabilityHandshakeReplyArg&) {
                raw->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr);
            };
            raw->ServerList(L"10000-99999:127.0.0.1\r\n");
            raw->setSessionNumber(L"12345");
            // Up to 60 seconds are allowed for each member to report that it has joined.
            if (!raw->initConnection() || !raw->waitForCount("Hook:onSessionJoined", 1, 60000)) {
                return false;
            }
        }
        return true;
    }
    // The server's flush notice to the viewer for each group the sharer ended.
    void relayFlushes()
    {
        const auto groups = slots.groups();
        // seenGroups keeps its place between calls, so a group is looked at once however often the
        // caller polls. Entries that mark a beginning are passed over.
        for (; seenGroups < groups.size(); ++seenGroups) {
            if (!groups[seenGroups].begin) {
                pair.meetings.notify(1, 10);
            }
        }
    }
    ~SharingPair()
    {
        // slots is destroyed before pair, as members go in reverse order. The layers belong to
        // pair, so their pointers are cleared first.
        for (auto& layer : pair.layers) {
            layer->useSlots(nullptr);
        }
    }

    FBench::LoopbackSessionPair pair;
    LoopbackSessionSlots slots;
    size_t seenGroups = 0;
};

// Changes 5 % of the 256 x 256 blocks (two of the 40).
void changeBlocks(ScriptedGrabber& screen, std::mt19937& random)
{
    for (int k = 0; k < 2; ++k) {
        const int column = static_cast<int>(random() % 8), row = static_cast<int>(random() % 5);
        // The offset is at most 199 and the rectangle 40 x 30, so it ends no further than 239 into
        // the block. One rectangle therefore never touches two blocks.
        const int x = column * 256 + static_cast<int>(random() % 200), y = row * 256 + static_cast<int>(random() % 200);
        screen.fillRect(FWinRect(x, y, x + 40, y + 30), static_cast<uint32_t>(random() & 0xFFFFFF));
    }
}

// These two carry the measured load from BM_EngineSharing to the plain cases, which copy it.
// BM_EngineSharing must therefore run first, as the order of registration arranges.
std::atomic<double> g_slotBytesPerStep{0};
std::atomic<double> g_slotsPerStep{0};

// A step lasts from the change on the sharer's screen until the viewer's picture has no differing
// pixel, so it includes detection, encoding, the trip through the server and drawing.
void BM_EngineSharing(benchmark::State& state)
{
    SharingPair room;
    FReference<TestSessionEngine> engines[2];
    if (!room.join([&](size_t i) {
            FComSessionEngine::Timing timing;
            timing.readyWaitMs = 100;
            engines[i] = new TestSessionEngine(timing, TestSessionEngine::scriptedGrabbers(kWidth, kHeight, 7));
            return FReference<FComSessionService>(engines[i].get());
        })) {
        state.SkipWithError("no session");
        return;
    }
    FRef<FComSessionEngineStream> stream =
        engines[0]->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1);
    ScriptedGrabber& screen = *engines[0]->lastScriptedGrabber();
    // Flush notices are passed on at each poll, before the comparison. The viewer may have no
    // renderer for the stream yet, which counts as not identical.
    auto identical = [&] {
        room.relayFlushes();
        OffscreenRenderer* renderer = engines[1]->rendererFor(stream->Key());
        return renderer != nullptr && screen.differingPixels(*renderer) == 0;
    };
    // The first full picture is awaited before the statistics are read and the clock starts, so it
    // counts neither in the time nor in the bytes per step.
    while (!identical()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::mt19937 random(3);
    const auto before = room.slots.stats();
    for (auto _ : state) {
        changeBlocks(screen, random);
        while (!identical()) {
            // The pause keeps polling from taking a whole core, at the price of up to about 0.2 ms
            // of extra time in a step.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const auto after = room.slots.stats();
    const double steps = static_cast<double>(state.iterations());
    // The growth since the baseline is shared out over the steps: 20,000,000 bytes in 100 steps
    // give 200,000. When the framework repeats the case with more rounds, the last run's values
    // remain.
    g_slotBytesPerStep = static_cast<double>(after.contentBytes - before.contentBytes) / steps;
    g_slotsPerStep = static_cast<double>(after.updates - before.updates) / steps;
    // kIsRate divides by the elapsed time, which turns the number of steps into pictures a second.
    state.counters["pictures"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["slot_bytes_per_picture"] = g_slotBytesPerStep.load();
    for (auto& engine : engines) {
        engine->stop();
    }
    for (auto& session : room.pair.sessions) {
        session->detachAllServices();
    }
}
// The work is done on other threads, so the wall clock is what counts.
BENCHMARK(BM_EngineSharing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Writes binary service slots in groups and counts what arrives at the other
// end. A group is written at once, or (paced) on the session's next
// ready-to-send tick, when the engine's send thread would write it.
class PlainSlotService : public FComSessionService {
public:
    explicit PlainSlotService(unsigned n) : FComSessionService(FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, 0), 77, 6) {}
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
    // Called as slots arrive while the benchmark thread polls the counter, hence the atomic.
    void onServiceSlotUpdated(const FComSessionSlotKey&) override { arrived.fetch_add(1); }
    void onReadyToSend() override
    {
        std::function<void()> write;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Swapping empties the member, so a stored write runs on one tick only. It is called
            // after the lock is released, so a long write does not block onNextTick.
            write.swap(m_onTick);
        }
        if (write) {
            write();
        }
    }
    // A write still waiting would be replaced. The caller prevents that by waiting for one group
    // to arrive before it stores the next.
    void onNextTick(std::function<void()> write)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onTick = std::move(write);
    }
    std::atomic<long> arrived{0};

private:
    std::mutex m_lock;
    std::function<void()> m_onTick;
};

// count values of size bytes per step, written by one plain service and
// counted as they arrive at the other.
void plainSlotsOf(benchmark::State& state, bool paced, long count, size_t size)
{
    SharingPair room;
    FReference<PlainSlotService> services[2];
    if (!room.join([&](size_t i) {
            // 55 is 0x37, the first field of the identifier written out in the group names below.
            // Both must change together, or the groups would name another service.
            FReference<PlainSlotService> s(new PlainSlotService(55));
            services[i] = s;
            return FReference<FComSessionService>(s.get());
        })) {
        state.SkipWithError("no session");
        return;
    }
    FReference<FComSession> session = room.pair.sessions[0];
    const int own = session->ClientId();
    std::mt19937 random(5);
    std::vector<unsigned char> value(size);
    long expected = 0;
    const auto writeGroup = [&] {
        session->sendBeginUpdateSlots(L"{00000037-0000-0000-0000-000000000000}:IMG");
        for (long i = 0; i < count; ++i) {
            // New random bytes each time mean that a slot really changes at each step and that
            // compression would gain nothing.
            for (auto& b : value) {
                b = static_cast<unsigned char>(random());
            }
            TFComSessionSlot<FComSessionSlotKey> slot(
                FComSessionSlotKey((L"IMG:" + std::to_wstring(i)).c_str(), own));
            slot.setBinary(TFBinary<unsigned char>(value.data(), static_cast<long>(value.size())),
                           TFComSessionSlot<FComSessionSlotKey>::TypeBinary);
            services[0]->setServiceSlot(slot);
        }
        session->sendEndUpdateSlots(L"{00000037-0000-0000-0000-000000000000}:IMG");
    };
    for (auto _ : state) {
        if (paced) {
            services[0]->onNextTick(writeGroup);
        } else {
            writeGroup();
        }
        // arrived is never reset, so the goal is a running total: with 4 slots a step, the third
        // step waits for 12.
        expected += count;
        while (services[1]->arrived.load() < expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.counters["pictures"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    for (auto& s : room.pair.sessions) {
        s->detachAllServices();
    }
}
void plainSlots(benchmark::State& state, bool paced)
{
    const double bytes = g_slotBytesPerStep.load();
    // The average is rounded to the nearest whole slot, so 3.6 becomes 4.
    const long count = static_cast<long>(g_slotsPerStep.load() + 0.5);
    // Zero means that the sharing case has left no figures, as when a filter excluded it. This
    // check also guards the division below.
    if (count <= 0) {
        state.SkipWithError("run BM_EngineSharing first");
        return;
    }
    // The size is cut to a whole number and raised by one, so the total never falls below what the
    // engine wrote: 200,000 bytes in 4 slots give 50,001 each.
    plainSlotsOf(state, paced, count, static_cast<size_t>(bytes / static_cast<double>(count)) + 1);
}
void BM_PlainSlotsSameBytes(benchmark::State& state) { plainSlots(state, false); }
BENCHMARK(BM_PlainSlotsSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
void BM_PlainSlotsOnTheTick(benchmark::State& state) { plainSlots(state, true); }
BENCHMARK(BM_PlainSlotsOnTheTick)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// --- Clipboard transfer ---------------------------------------------------------------

constexpr size_t kClipboardBytes = 10000000;

// A 10 MB clipboard from a controller's engine to a sharer's, through the
// server's slot tables, until the sharer's grabber holds it. The two are
// members of a meeting with the product's permission policy: the sharer
// takes the parts only from a participant it granted control, as shipped.
void BM_EngineClipboard(benchmark::State& state)
{
    // The meeting is set up once per run, before the clock starts. No pointer means there is
    // nothing to measure.
    const std::unique_ptr<Bench::ClipboardMeeting> meeting = Bench::ClipboardMeeting::open();
    if (!meeting) {
        state.SkipWithError("the controller was given no control");
        return;
    }
    // The bytes are random, so compression cannot shrink the transfer. They are made once, and
    // each round sends the same block.
    std::mt19937 random(9);
    FRef<TFBinary<unsigned char>> data(new TFBinary<unsigned char>());
    std::vector<unsigned char> bytes(kClipboardBytes);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    data->assign(bytes.data(), static_cast<long>(bytes.size()));
    long expected = 0;
    for (auto _ : state) {
        // A transfer that never lands ends the case instead of the run.
        if (!meeting->sendAndWait(data, ++expected)) {
            state.SkipWithError("the sharer's grabber was not given the clipboard");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kClipboardBytes));
}
BENCHMARK(BM_EngineClipboard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The same 10 MB as plain service slots of 50,000 bytes.
void BM_PlainSlotsClipboardBytes(benchmark::State& state)
{
    // 10,000,000 / 50,000 gives 200 slots a step, written without waiting for the tick. This case
    // does not depend on BM_EngineSharing.
    plainSlotsOf(state, false, static_cast<long>(kClipboardBytes / 50000), 50000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kClipboardBytes));
}
BENCHMARK(BM_PlainSlotsClipboardBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void printRatios(const FBench::RatioReporter& r)
{
    std::printf("\nRatios (time; above 1 means the engine path costs more)\n");
    // The /1000 is the argument from the registration and is part of the run's name.
    if (const auto reader = r.ratio("BM_EngineChannelReader/1000", "BM_MemcpySameBytes/1000")) {
        std::printf("  channel reader, 1,000 messages / memcpy of the same bytes: %.1f\n", *reader);
    }
    // The target is only printed beside the figure; a larger ratio does not make the run fail.
    if (const auto sharing = r.ratio("BM_EngineSharing", "BM_PlainSlotsSameBytes")) {
        std::printf("  sharing, change to identical picture / plain service writing the same slot bytes: %.2f "
                    "(target 1.2 or less)\n",
                    *sharing);
    }
    if (const auto clipboard = r.ratio("BM_EngineClipboard", "BM_PlainSlotsClipboardBytes")) {
        std::printf("  clipboard of 10 MB, controller to sharer / plain service slots of 50,000 bytes: %.2f "
                    "(target 1.2 or less)\n",
                    *clipboard);
    }
    // Here the plain writes wait for the tick as well, so what remains above 1 is the engine's own
    // work and not the waiting.
    if (const auto paced = r.ratio("BM_EngineSharing", "BM_PlainSlotsOnTheTick")) {
        std::printf("  sharing / the same plain writes made on the session's ready-to-send tick: %.2f\n", *paced);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
