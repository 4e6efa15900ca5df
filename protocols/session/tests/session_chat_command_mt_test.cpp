// Commands and chat lines for one client arriving through the server and
// through a direct peer connection at the same time: no receive loop starts
// a record while another is between its length and its end, and every
// record of each path arrives whole and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "FComSessionCommand.h"
#include "FComSessionTextChat.h"
#include "chat_command_support.h"
#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// The padding makes record sizes vary: i = 8 gives 296 characters and i = 9 gives 333 % 300 = 33.
// Since 37 and 300 share no factor, the 300 values of i used below produce each pad length from 0
// to 299 once.
std::string textOf(int path, int i)
{
    return "<Cmd path=\"" + std::to_string(path) + "\" i=\"" + std::to_string(i) + "\" pad=\"" +
           std::string(static_cast<size_t>((i * 37) % 300), 'p') + "\" />";
}

// Notes when a thread begins reading a record while another thread is still
// between reading a record's length and handing the record on.
class WatchedCommand : public FComSessionCommand {
public:
    // Claims the record for the calling thread before looking for data. A thread that peeks again
    // while it is already the owner is not counted; a different owner is, and the newcomer then
    // replaces it.
    bool peekData(const int& clientId, const void** data, long length) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_owner != std::thread::id() && m_owner != std::this_thread::get_id()) {
                ++overlaps;
            }
            m_owner = std::this_thread::get_id();
        }
        // Called outside m_lock, so that the watcher does not itself keep the two threads apart
        // and hide an overlap.
        const bool found = FComSessionCommand::peekData(clientId, data, length);
        // Without data no record was begun. Keeping the claim would make the other thread's next
        // peek count as an overlap.
        if (!found) {
            release();
        }
        return found;
    }
    void onCommandReceived(int client, FRef<Command> command) override
    {
        // The claim ends before the base class passes the command on, so a peek by the other
        // thread during the handler is not an overlap.
        release();
        FComSessionCommand::onCommandReceived(client, command);
    }
    // Raised under m_lock but read by the test without it, hence atomic.
    std::atomic<int> overlaps{0};

private:
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_owner = std::thread::id();
    }
    std::mutex m_lock;
    // A default id means that no record is open.
    std::thread::id m_owner;
};

// Both paths name client 9 and use the same channels, 159 for commands and 1 for chat, so only the
// content of a record tells which way it came.
TEST(CommandServiceThreads, TwoPathsAtOnceKeepEveryRecordWhole)
{
    ScriptedSession s = joinedSession(65536);
    FReference<WatchedCommand> service(new WatchedCommand());
    service->start();
    s.session->attachService(service);
    ASSERT_EQ(service->State(), FComSessionService::ServiceRunning);
    CommandListener listener(*service);
    FReference<FComSessionTextChat> chat(new FComSessionTextChat());
    chat->start();
    s.session->attachService(chat);
    ChatListener lines;
    chat->registerEventHandler(&lines);

    constexpr int count = 300;
    std::thread server([&] {
        for (int i = 0; i < count; ++i) {
            // The first value after the number marks the path: 0 here, 1 in the direct thread.
            const std::string record = commandRecord(i, 0, 0, textOf(0, i));
            s.packager->deliver(makeFrame("<SessionData><iSourceClientId>9</iSourceClientId><iChannelId>159"
                                          "</iChannelId><iDataLen>" +
                                              std::to_string(record.size()) + "</iDataLen></SessionData>",
                                          record));
            const std::string line = chatRecord(textOf(0, i), i);
            s.packager->deliver(makeFrame("<SessionData><iSourceClientId>9</iSourceClientId><iChannelId>1"
                                          "</iChannelId><iDataLen>" +
                                              std::to_string(line.size()) + "</iDataLen></SessionData>",
                                          line));
        }
        s.packager->waitIdle();
    });
    std::thread direct([&] {
        // Starts once the server's records are being read, so that both go at once.
        EXPECT_TRUE(listener.commands.waitCount(1));
        for (int i = 0; i < count; ++i) {
            for (const auto& [channel, bytes] :
                 {std::pair<int, std::string>(159, commandRecord(i, 1, 1, textOf(1, i))),
                  std::pair<int, std::string>(1, chatRecord(textOf(1, i), i))}) {
                // The argument only points into bytes, which belong to the pair list and last
                // until this inner loop ends.
                FComSessionTunnel::DataReceivedArg arg;
                arg.data = reinterpret_cast<const unsigned char*>(bytes.data());
                arg.length = static_cast<int64_t>(bytes.size());
                arg.channelId = channel;
                arg.clientId = 9;
                arg.path = FComSessionTunnel::ConnForwarding;
                arg.proven = true;
                s.tunnel->DataReceived.raise(s.tunnel, arg);
            }
        }
    });
    server.join();
    direct.join();

    ASSERT_TRUE(listener.commands.waitCount(2 * count));
    ASSERT_TRUE(lines.lines.waitCount(2 * count));
    // Each path's records arrive whole and in their order.
    std::vector<std::vector<HeardCommand>> byPath(2);
    for (const HeardCommand& c : listener.commands.items()) {
        // The value is used as an index into the two lists below, so it is checked first.
        ASSERT_TRUE(c.first == 0 || c.first == 1);
        byPath[static_cast<size_t>(c.first)].push_back(c);
    }
    std::vector<std::vector<std::string>> linesByPath(2);
    for (const ChatLine& line : lines.lines.items()) {
        // A chat line has no field for the path, so its text decides; the padding of p's cannot
        // imitate the attribute.
        linesByPath[line.text.find("path=\"1\"") != std::string::npos ? 1 : 0].push_back(line.text);
    }
    for (int path = 0; path < 2; ++path) {
        ASSERT_EQ(byPath[static_cast<size_t>(path)].size(), static_cast<size_t>(count));
        ASSERT_EQ(linesByPath[static_cast<size_t>(path)].size(), static_cast<size_t>(count));
        // With exactly 300 entries per path, a lost, doubled or swapped record shows as a mismatch
        // at its index.
        for (int i = 0; i < count; ++i) {
            const HeardCommand& c = byPath[static_cast<size_t>(path)][static_cast<size_t>(i)];
            EXPECT_EQ(c.number, i);
            EXPECT_EQ(c.client, 9);
            EXPECT_EQ(c.text, textOf(path, i));
            EXPECT_EQ(linesByPath[static_cast<size_t>(path)][static_cast<size_t>(i)], textOf(path, i));
        }
    }
    EXPECT_EQ(service->overlaps.load(), 0);
    // The listeners are locals, so the services are detached while these still exist.
    s.session->detachAllServices();
}

}  // namespace
