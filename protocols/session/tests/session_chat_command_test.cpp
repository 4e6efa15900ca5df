// The text chat and command services against a scripted session: the
// records on the wire byte for byte, the receive loops fed whole, split and
// malformed records, numbering, and the services' GUIDs.

#include <gtest/gtest.h>

#include <cstring>

#include "FComSessionCommand.h"
#include "FComSessionTextChat.h"
#include "chat_command_support.h"
#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::string dataXml(int sender, int channel, size_t length)
{
    return "<SessionData><iSourceClientId>" + std::to_string(sender) + "</iSourceClientId><iChannelId>" +
           std::to_string(channel) + "</iChannelId><iDataLen>" + std::to_string(length) + "</iDataLen></SessionData>";
}

template <class T>
FReference<T> attached(ScriptedSession& s)
{
    FReference<T> service(new T());
    service->start();
    s.session->attachService(service);
    EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
    return service;
}

void deliver(ScriptedSession& s, int sender, int channel, const std::string& bytes)
{
    receive(s, dataXml(sender, channel, bytes.size()), bytes);
}

std::string bytesOf(const FGUID& guid)
{
    std::string out(16, '\0');
    std::memcpy(out.data(), &guid, 16);
    return out;
}

TEST(SessionServiceIds, GuidsReadFromTheirTextForms)
{
    EXPECT_EQ(narrowOf(FComSessionCommand::Guid.toString().c_str()), "{84c6ec26-9e3f-4ef5-a37f-69f6a92a645a}");
    EXPECT_EQ(bytesOf(FComSessionCommand::Guid),
              std::string("\x26\xEC\xC6\x84\x3F\x9E\xF5\x4E\xA3\x7F\x69\xF6\xA9\x2A\x64\x5A", 16));
    EXPECT_EQ(narrowOf(Com::Session::TextChat::Guid.toString().c_str()), "{acc190fa-21b5-47e5-b6a9-5923be2bf78b}");
    EXPECT_EQ(bytesOf(FGUID_SessionTextChat), bytesOf(Com::Session::TextChat::Guid));
    EXPECT_EQ(bytesOf(Com::Session::TextChat::Guid),
              std::string("\xFA\x90\xC1\xAC\xB5\x21\xE5\x47\xB6\xA9\x59\x23\xBE\x2B\xF7\x8B", 16));
    FComSessionTextChat chat;
    FComSessionCommand command;
    EXPECT_EQ(chat.Guid(), Com::Session::TextChat::Guid);
    EXPECT_EQ(chat.DefaultChannel(), 1);
    EXPECT_EQ(static_cast<FComSessionService&>(command).Guid(), FComSessionCommand::Guid);
    EXPECT_EQ(command.DefaultChannel(), 159);
}

TEST(TextChat, LinesOnTheWire)
{
    ScriptedSession s = joinedSession(65536);
    FReference<FComSessionTextChat> chat = attached<FComSessionTextChat>(s);
    ChatListener listener;
    chat->registerEventHandler(&listener);

    ASSERT_TRUE(chat->sendText(7, L"Hi", 0));
    // U+0141 goes as its low byte (the letter A); U+0100 ends the text.
    ASSERT_TRUE(chat->sendText(3, L"\u0141B\u0100CD", -5));
    // Nothing goes for a missing or empty text, or one that the first
    // character already ends.
    EXPECT_FALSE(chat->sendText(7, L"", 0));
    EXPECT_FALSE(chat->sendText(7, nullptr, 0));
    EXPECT_FALSE(chat->sendText(7, L"\u0200x", 0));

    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, 7);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_EQ(sent[0].content, std::string("\x03\0\0\0\0\0\0\0\x48\x69\0", 11));
    EXPECT_EQ(sent[1].target, 3);
    EXPECT_EQ(sent[1].content, std::string("\x03\0\0\0\xFB\xFF\xFF\xFF" "AB\0", 11));

    const int own = s.session->ClientId();
    const std::vector<ChatLine> heard = listener.lines.items();
    ASSERT_EQ(heard.size(), 2u);
    // The scripted session lists no clients: no reference comes with it.
    EXPECT_EQ(heard[0], (ChatLine{true, -1, "Hi", 0}));
    // The stack and the callback keep the text as given.
    EXPECT_EQ(heard[1].text, "?B?CD");
    const auto stack = chat->ChatStack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(std::wstring(stack[1].strText.c_str()), L"\u0141B\u0100CD");
    EXPECT_EQ(stack[1].iFlags, -5);
    EXPECT_EQ(stack[1].iClientId, own);

    // Stopped: nothing sent, nothing recorded.
    chat->stop();
    EXPECT_FALSE(chat->sendText(7, L"late", 0));
    EXPECT_EQ(sentData(*s.packager).size(), 2u);
    EXPECT_EQ(chat->ChatStack().size(), 2u);
    // Starting again empties the stack.
    chat->start();
    EXPECT_TRUE(chat->ChatStack().empty());
    s.session->detachAllServices();
}

TEST(TextChat, ReceivedRecordsWholeSplitAndMalformed)
{
    ScriptedSession s = joinedSession(65536);
    FReference<FComSessionTextChat> chat = attached<FComSessionTextChat>(s);
    ChatListener listener;
    chat->registerEventHandler(&listener);
    ASSERT_TRUE(chat->sendText(4, L"out", 2));

    // Two records in one piece: two lines, in order.
    deliver(s, 4, 1, chatRecord("one", 1) + chatRecord("two", 2));
    ASSERT_EQ(listener.lines.items().size(), 3u);
    // One record in two pieces: nothing after the first.
    const std::string split = chatRecord("\xE9\xFF high", 3);
    deliver(s, 4, 1, split.substr(0, 9));
    EXPECT_EQ(listener.lines.items().size(), 3u);
    deliver(s, 4, 1, split.substr(9));
    // A body length below 1 costs its 8 header bytes and nothing more: the
    // bytes after them are read as a record.
    deliver(s, 5, 1, le32(0) + le32(9) + chatRecord("after", 4));
    deliver(s, 5, 1, le32(-8) + le32(9));
    deliver(s, 5, 1, chatRecord("next", 5));
    // Bytes after the first 0 within a record are skipped.
    deliver(s, 5, 1, le32(6) + le32(6) + std::string("ab\0cd\0", 6) + chatRecord("tail", 7));

    const std::vector<ChatLine> heard = listener.lines.items();
    ASSERT_EQ(heard.size(), 8u);
    const std::vector<std::string> texts = {"out", "one", "two", "\xE9\xFF high", "after", "next", "ab", "tail"};
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(heard[i].text, texts[i]) << i;
    }
    EXPECT_FALSE(heard[1].sent);
    EXPECT_EQ(heard[2].flags, 2);

    const auto stack = chat->ChatStack();
    ASSERT_EQ(stack.size(), 8u);
    EXPECT_EQ(stack[0].iClientId, s.session->ClientId());
    EXPECT_EQ(stack[1].iClientId, 4);
    EXPECT_EQ(stack[4].iClientId, 5);
    // Bytes above 127 widen to the same values.
    EXPECT_EQ(std::wstring(stack[3].strText.c_str()), L"\u00E9\u00FF high");
    EXPECT_EQ(s.session->getDataSize(4, 1), 0);
    EXPECT_EQ(s.session->getDataSize(5, 1), 0);
    s.session->detachAllServices();
}

TEST(CommandService, RecordsOnTheWireAndNumbering)
{
    ScriptedSession s = joinedSession(65536);
    FReference<FComSessionCommand> service(new FComSessionCommand());
    s.session->attachService(service);
    // Stopped: 0, nothing sent, no number used.
    EXPECT_EQ(service->sendCommand(5, L"<Reboot />", 0, 0), 0);
    service->start();
    ASSERT_EQ(service->State(), FComSessionService::ServiceRunning);
    EXPECT_EQ(service->sendCommand(5, L"<Reboot />", 0, 0), 1);
    EXPECT_EQ(service->sendCommand(6, nullptr, 7, -2), 2);
    EXPECT_EQ(service->sendCommand(5, L"\u0141x\u0100yz", 1, 2), 3);

    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].channel, 159);
    EXPECT_EQ(sent[0].target, 5);
    EXPECT_EQ(sent[0].content, std::string("\x1A\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0<Reboot />", 26));
    EXPECT_EQ(sent[1].target, 6);
    EXPECT_EQ(sent[1].content, std::string("\x10\0\0\0\x02\0\0\0\xFE\xFF\xFF\xFF\x07\0\0\0", 16));
    EXPECT_EQ(sent[2].content, commandRecord(3, 1, 2, "Ax"));

    // A refused send still uses its number.
    s.session->updateState(FComSession::StateDisconnected);
    EXPECT_EQ(service->sendCommand(5, L"x", 0, 0), 0);
    EXPECT_EQ(sentData(*s.packager).size(), 3u);
    s.session->detachAllServices();
}

TEST(CommandService, ReceiveLoop)
{
    ScriptedSession s = joinedSession(65536);
    FReference<FComSessionCommand> service = attached<FComSessionCommand>(s);
    CommandListener listener(*service);

    deliver(s, 4, 159, commandRecord(1, 10, 20, "<Reboot />") + commandRecord(2, 0, 0, ""));
    ASSERT_EQ(listener.commands.items().size(), 2u);
    const std::string split = commandRecord(3, 1, 1, "split in two");
    deliver(s, 4, 159, split.substr(0, 3));
    deliver(s, 4, 159, split.substr(3, 14));
    EXPECT_EQ(listener.commands.items().size(), 2u);
    deliver(s, 4, 159, split.substr(17));
    // A 0 byte ends the text; the rest of the record is skipped.
    deliver(s, 9, 159, commandRecord(8, 0, 0, std::string("ab\0cd", 5)) + commandRecord(9, 0, 0, "\xC5\x81"));

    const std::vector<HeardCommand> want = {{4, 1, 10, 20, "<Reboot />"}, {4, 2, 0, 0, ""},
                                            {4, 3, 1, 1, "split in two"}, {9, 8, 0, 0, "ab"},
                                            {9, 9, 0, 0, "\xC5\x81"}};
    EXPECT_EQ(listener.commands.items(), want);
}

// A length below 16 or above the bound: everything then waiting from that
// client goes, nothing is raised, later bytes are read as new records, and
// the other clients' records arrive intact.
TEST(CommandService, LostFramingDropsWhatWaitsFromThatClientAlone)
{
    FComSetCommandMaxLength(1000);
    struct Case {
        const char* name;
        std::string bad;
    };
    const std::vector<Case> cases = {
        {"below 16", le32(15) + std::string(40, 'x')},
        {"zero", le32(0)},
        {"negative", le32(-1) + commandRecord(5, 0, 0, "hidden")},
        {"above the bound", commandRecord(5, 0, 0, std::string(1000 - 15, 'y'))},
        {"2 GiB", le32(INT32_MAX) + std::string(100, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(65536);
        FReference<FComSessionCommand> service = attached<FComSessionCommand>(s);
        CommandListener listener(*service);
        deliver(s, 4, 159, commandRecord(1, 0, 0, "before") + c.bad + commandRecord(2, 0, 0, "lost"));
        deliver(s, 6, 159, commandRecord(1, 0, 0, "other"));
        EXPECT_EQ(s.session->getDataSize(4, 159), 0);
        deliver(s, 4, 159, commandRecord(3, 0, 0, "after"));
        const std::vector<HeardCommand> want = {
            {4, 1, 0, 0, "before"}, {6, 1, 0, 0, "other"}, {4, 3, 0, 0, "after"}};
        EXPECT_EQ(listener.commands.items(), want);
        s.session->detachAllServices();
    }
    // The bound itself is a record length taken.
    {
        ScriptedSession s = joinedSession(65536);
        FReference<FComSessionCommand> service = attached<FComSessionCommand>(s);
        CommandListener listener(*service);
        deliver(s, 4, 159, commandRecord(1, 0, 0, std::string(1000 - 16, 'k')));
        ASSERT_EQ(listener.commands.items().size(), 1u);
        EXPECT_EQ(listener.commands.items()[0].text.size(), 984u);
        s.session->detachAllServices();
    }
    FComSetCommandMaxLength(0);
    EXPECT_EQ(FComGetCommandMaxLength(), FComCommandDefaultMaxLength);
}

TEST(CommandService, SerializerBounds)
{
    FComSessionCommand::Command command;
    command.iNumber = 4;
    command.strText.append(L"abc", 3);
    unsigned char out[19] = {};
    long size = 18;
    EXPECT_FALSE((FSerializer<FComSessionCommand::Command, unsigned char>::encode(command, out, size)));
    EXPECT_EQ(out[0], 0);
    size = 19;
    ASSERT_TRUE((FSerializer<FComSessionCommand::Command, unsigned char>::encode(command, out, size)));
    EXPECT_EQ(size, 19);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 19), commandRecord(4, 0, 0, "abc"));

    FComSessionCommand::Command back;
    long shortSize = 15;
    EXPECT_FALSE((FSerializer<FComSessionCommand::Command, unsigned char>::decode(back, out, shortSize)));
    // A length field beyond the bytes given fails; size is left alone.
    long cut = 18;
    EXPECT_FALSE((FSerializer<FComSessionCommand::Command, unsigned char>::decode(back, out, cut)));
    EXPECT_EQ(cut, 18);
    long whole = 19;
    ASSERT_TRUE((FSerializer<FComSessionCommand::Command, unsigned char>::decode(back, out, whole)));
    EXPECT_EQ(std::wstring(back.strText.c_str()), L"abc");
    EXPECT_EQ(back.iNumber, 4);
}

}  // namespace
