// The text chat and command services between real clients through the
// loopback server over TCP, with client-to-client encryption on and off:
// four clients chatting at once, commands numbered per sender, records the
// server puts together or cuts apart, malformed records from one client,
// and command texts kept out of every log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

#include "FLogFile.h"
#include "FLogMem.h"
#include "LoopbackSessionChannels.h"
#include "chat_command_support.h"
#include "session_meetings_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

struct Member {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<FComSessionTextChat> chat;
    FReference<FComSessionCommand> command;
    std::unique_ptr<ChatListener> lines;
    std::unique_ptr<CommandListener> commands;
};

// Clients of one session, each with a running chat and command service.
class ChatRoom {
public:
    ChatRoom(size_t count, bool encrypted)
        : room(encrypted ? std::string() : std::string("kmo.server.semiencryption=true;")), channels(room.meetings.channels())
    {
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 65536;
        room.meetings.setJoinScript(script);
        int sessionId = 0;
        for (size_t i = 0; i < count; ++i) {
            MeetingClient& client = room.connect();
            EXPECT_TRUE(room.enter(client, sessionId));
            EXPECT_EQ(client.session->UseClient2ClientEncryption(), encrypted);
            Member& member = members.emplace_back();
            member.client = &client;
            member.id = client.session->ClientId();
            member.chat = FReference<FComSessionTextChat>(new FComSessionTextChat());
            member.command = FReference<FComSessionCommand>(new FComSessionCommand());
            member.lines = std::make_unique<ChatListener>();
            member.chat->registerEventHandler(member.lines.get());
            member.commands = std::make_unique<CommandListener>(*member.command);
            member.chat->start();
            member.command->start();
            client.session->attachService(member.chat);
            client.session->attachService(member.command);
            EXPECT_EQ(member.chat->State(), FComSessionService::ServiceRunning);
            EXPECT_EQ(member.command->State(), FComSessionService::ServiceRunning);
        }
        // Every client knows every other before a line names its sender.
        for (Member& member : members) {
            for (Member& other : members) {
                EXPECT_TRUE(channels.waitFor([&] { return bool(member.chat->getClient(other.id)); }));
            }
        }
    }
    ~ChatRoom()
    {
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        for (Member& member : members) {
            member.lines.reset();
            member.commands.reset();
            member.client->session->detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
    }

    // Fault: raw channel bytes to the member as if the sender had sent them.
    void inject(size_t to, size_t from, int channel, const std::string& bytes)
    {
        channels.spreadChannels(members[to].client->link, members[from].id, channel, 1, bytes);
    }

    MeetingRoom room;
    LoopbackSessionChannels& channels;
    std::deque<Member> members;
};

std::string lineText(size_t from, size_t to, int k)
{
    return "line " + std::to_string(from) + ">" + std::to_string(to) + " #" + std::to_string(k) + " \xE9";
}

std::wstring wideOf(const std::string& text)
{
    std::wstring out;
    for (const char c : text) {
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

class ChatLoopback : public ::testing::TestWithParam<bool> {};

// Four clients send to one another at once: every stack holds every line it
// sent and received once, with the right sender ids, and each sender's lines
// in the order sent; the callbacks name the real clients.
TEST_P(ChatLoopback, FourClientsEveryStackHoldsEveryLineOnce)
{
    ChatRoom r(4, GetParam());
    const size_t n = r.members.size();
    constexpr int perPair = 5;
    std::vector<std::thread> senders;
    for (size_t from = 0; from < n; ++from) {
        senders.emplace_back([&, from] {
            for (int k = 0; k < perPair; ++k) {
                for (size_t to = 0; to < n; ++to) {
                    if (to != from) {
                        EXPECT_TRUE(r.members[from].chat->sendText(r.members[to].id,
                                                                   wideOf(lineText(from, to, k)).c_str(), k));
                    }
                }
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    const size_t each = 2 * (n - 1) * perPair;  // sent and received
    for (size_t m = 0; m < n; ++m) {
        Member& member = r.members[m];
        SCOPED_TRACE("member " + std::to_string(m));
        ASSERT_TRUE(member.lines->lines.waitCount(each));
        std::multiset<std::tuple<int, std::string, int>> want;
        for (size_t other = 0; other < n; ++other) {
            if (other == m) {
                continue;
            }
            for (int k = 0; k < perPair; ++k) {
                want.insert({member.id, lineText(m, other, k), k});
                want.insert({r.members[other].id, lineText(other, m, k), k});
            }
        }
        const auto stack = member.chat->ChatStack();
        std::multiset<std::tuple<int, std::string, int>> got;
        std::map<int, std::vector<std::string>> bySender;
        for (const auto& entry : stack) {
            const std::string text = narrowOf(entry.strText.c_str());
            got.insert({entry.iClientId, text, entry.iFlags});
            bySender[entry.iClientId].push_back(text);
        }
        EXPECT_EQ(got, want);
        for (size_t other = 0; other < n; ++other) {
            if (other == m) {
                continue;
            }
            std::vector<std::string> order;
            for (int k = 0; k < perPair; ++k) {
                order.push_back(lineText(other, m, k));
            }
            EXPECT_EQ(bySender[r.members[other].id], order);
        }
        // The callbacks carry the sender's client (own for sent lines).
        std::multiset<std::tuple<int, std::string, int>> heard;
        for (const ChatLine& line : member.lines->lines.items()) {
            heard.insert({line.client, line.text, line.flags});
            if (line.sent) {
                EXPECT_EQ(line.client, member.id);
            }
        }
        EXPECT_EQ(heard, want);
    }
}

// Commands between all four: numbered 1, 2, ... per sending service in the
// order sent, whatever the target; receivers see the sender's numbers.
TEST_P(ChatLoopback, CommandsAreNumberedPerSender)
{
    ChatRoom r(4, GetParam());
    const size_t n = r.members.size();
    constexpr int rounds = 4;
    std::vector<std::vector<HeardCommand>> want(n);
    std::vector<std::thread> senders;
    std::vector<std::vector<int>> numbers(n);
    for (size_t from = 0; from < n; ++from) {
        senders.emplace_back([&, from] {
            for (int k = 0; k < rounds; ++k) {
                for (size_t to = 0; to < n; ++to) {
                    if (to != from) {
                        const std::string text = "<Cmd from=\"" + std::to_string(from) + "\" k=\"" +
                                                 std::to_string(k) + "\" />";
                        numbers[from].push_back(
                            r.members[from].command->sendCommand(r.members[to].id, wideOf(text).c_str(), k, -k));
                    }
                }
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (size_t from = 0; from < n; ++from) {
        std::vector<int> expected(static_cast<size_t>(rounds) * (n - 1));
        for (size_t i = 0; i < expected.size(); ++i) {
            expected[i] = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(numbers[from], expected);
        // The sender's i-th command went to the (i mod 3)-th other member.
        size_t i = 0;
        for (int k = 0; k < rounds; ++k) {
            for (size_t to = 0; to < n; ++to) {
                if (to != from) {
                    want[to].push_back({r.members[from].id, static_cast<int>(++i), k, -k,
                                        "<Cmd from=\"" + std::to_string(from) + "\" k=\"" + std::to_string(k) +
                                            "\" />"});
                }
            }
        }
    }
    for (size_t to = 0; to < n; ++to) {
        ASSERT_TRUE(r.members[to].commands->commands.waitCount(want[to].size()));
        std::vector<HeardCommand> got = r.members[to].commands->commands.items();
        // Interleaved across senders, in order per sender.
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.client < b.client; });
        std::stable_sort(want[to].begin(), want[to].end(),
                         [](const auto& a, const auto& b) { return a.client < b.client; });
        EXPECT_EQ(got, want[to]);
    }
}

INSTANTIATE_TEST_SUITE_P(Encryption, ChatLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// The server puts two records into one piece and cuts one into two; then
// one client's malformed chat and command lengths are discarded while the
// other clients' records arrive intact. (Plain: the server cannot make
// frames of the clients' encryption.)
TEST(ChatLoopbackFaults, RecordsTogetherCutAndMalformed)
{
    ChatRoom r(3, false);
    Member& to = r.members[0];
    const int a = r.members[1].id, b = r.members[2].id;

    r.inject(0, 1, 1, chatRecord("first", 1) + chatRecord("second", 2));
    ASSERT_TRUE(to.lines->lines.waitCount(2));
    const std::string cut = chatRecord("cut in two", 3);
    r.inject(0, 1, 1, cut.substr(0, 6));
    r.inject(0, 1, 159, commandRecord(1, 0, 0, "<Marker />"));
    ASSERT_TRUE(to.commands->commands.waitCount(1));
    // The piece before the command has come, and made no line.
    EXPECT_EQ(to.lines->lines.items().size(), 2u);
    r.inject(0, 1, 1, cut.substr(6));
    ASSERT_TRUE(to.lines->lines.waitCount(3));

    // Malformed from client 1, sound records from client 2 beside them.
    r.inject(0, 1, 1, le32(0) + le32(0) + le32(-4) + le32(0) + chatRecord("after bad", 4));
    r.inject(0, 1, 159, le32(3) + commandRecord(2, 0, 0, "swallowed"));
    ASSERT_TRUE(r.members[2].chat->sendText(to.id, L"intact", 5));
    ASSERT_EQ(r.members[2].command->sendCommand(to.id, L"<Intact />", 1, 2), 1);
    ASSERT_TRUE(to.lines->lines.waitCount(5));
    ASSERT_TRUE(to.commands->commands.waitCount(2));
    r.inject(0, 1, 159, commandRecord(3, 0, 0, "<Again />"));
    ASSERT_TRUE(to.commands->commands.waitCount(3));

    std::vector<ChatLine> lines = to.lines->lines.items();
    std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.client < y.client; });
    const std::vector<ChatLine> wantLines = {{false, a, "first", 1}, {false, a, "second", 2},
                                             {false, a, "cut in two", 3}, {false, a, "after bad", 4},
                                             {false, b, "intact", 5}};
    EXPECT_EQ(lines, wantLines);
    std::vector<HeardCommand> commands = to.commands->commands.items();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& x, const auto& y) { return x.client < y.client; });
    const std::vector<HeardCommand> wantCommands = {
        {a, 1, 0, 0, "<Marker />"}, {a, 3, 0, 0, "<Again />"}, {b, 1, 1, 2, "<Intact />"}};
    EXPECT_EQ(commands, wantCommands);
    EXPECT_EQ(to.client->session->getDataSize(a, 159), 0);
}

std::string textOf(FLogBookMem& memory)
{
    FGStr<wchar_t> transfer;
    EXPECT_TRUE(memory.getSessionTransferLog(transfer));
    std::string text;
    for (const wchar_t* c = transfer.c_str(); c != nullptr && *c != 0; ++c) {
        text.push_back(static_cast<char>(*c & 0xFF));
    }
    return text;
}

bool recorded(const RecordingLogBook& book, const std::string& marker)
{
    for (const auto& line : book.lines()) {
        for (const auto& item : line) {
            if (item.find(marker) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// An elevation command with a password, and a chat line with it, reach no
// log file, memory log book or transfer log of either client. One client
// writes to a file and the other to memory, swapped between the runs.
TEST(ChatLoopbackLogs, APasswordInACommandReachesNoLog)
{
    for (const bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const size_t fileOwner = encrypted ? 0 : 1;
        char folder[] = "/tmp/kmo_commands_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string path = std::string(folder) + "/session.log";
        const std::string marker = "MARKER-c0mm4nd-pw-do-not-log";
        const std::string elevate = "<Elevate user=\"admin\" password=\"" + marker + "\" />";
        {
            ChatRoom r(2, encrypted);
            const std::wstring widePath(path.begin(), path.end());
            FLogBookMem* memory = new FLogBookMem(1 << 20);
            FRef<FLogBook> memoryRef(memory);
            r.members[fileOwner].client->session->attachLogBook(FRef<FLogBook>(new FLogBookFile(widePath.c_str())));
            r.members[1 - fileOwner].client->session->attachLogBook(memoryRef);
            for (size_t from = 0; from < 2; ++from) {
                Member& sender = r.members[from];
                Member& receiver = r.members[1 - from];
                EXPECT_EQ(sender.command->sendCommand(receiver.id, wideOf(elevate).c_str(), 0, 0), 1);
                EXPECT_TRUE(sender.chat->sendText(receiver.id, wideOf(marker).c_str(), 0));
                ASSERT_TRUE(receiver.commands->commands.waitCount(1));
                // The first receiver has sent nothing yet, the second one line.
                ASSERT_TRUE(receiver.lines->lines.waitCount(from + 1));
                EXPECT_EQ(receiver.commands->commands.items()[0].text, elevate);
            }
            const std::string text = textOf(*memory);
            EXPECT_NE(text.find("SessionManager"), std::string::npos);
            EXPECT_EQ(text.find(marker), std::string::npos);
            for (size_t m = 0; m < 2; ++m) {
                r.members[m].client->session->attachLogBook(r.members[m].client->bookRef);
                EXPECT_FALSE(recorded(*r.members[m].client->book, marker));
            }
        }
        std::ifstream in(path, std::ios::binary);
        const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(logged.find("SessionManager"), std::string::npos);
        EXPECT_EQ(logged.find(marker), std::string::npos);
        std::remove(path.c_str());
        rmdir(folder);
    }
}

}  // namespace
