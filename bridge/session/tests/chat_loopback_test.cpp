// The chat facade on three real clients of a loopback meeting, one coming
// in over TCP, one over plain HTTP and one over Fast HTTPS; and its list
// under a flood of texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat_online_support.h"

using namespace FSpace;

namespace {

using Testing::line;
using Testing::lines;

class ChatOnline : public Testing::ChatOnline {
protected:
    std::vector<Way> ways() const override { return {Way::Tcp, Way::Http, Way::FastHttps}; }
};

TEST_F(ChatOnline, TextsToEverybodyAndToOneAreListedWithTheirKinds)
{
    const std::string n0 = name(0);
    const std::string n1 = name(1);
    const std::string n2 = name(2);
    chats[0]->sendText_toUser("hello all", 0);
    // Two senders' lines have no order between them: one after the other.
    ASSERT_TRUE(heardCount(1, 1));
    ASSERT_TRUE(heardCount(2, 1));
    chats[1]->sendText_toUser("psst", ids[2]);
    ASSERT_TRUE(heardCount(2, 2));

    EXPECT_EQ(lines(chats[0]->bufferedMessages()), (std::vector<std::string>{"0 0  hello all"}));
    const auto own = chats[0]->bufferedMessages()[0];
    EXPECT_TRUE(own->isOwnMessage());
    EXPECT_FALSE(own->isPrivateMessage());
    EXPECT_NE(own->timeStamp(), std::chrono::system_clock::time_point{});

    EXPECT_EQ(lines(chats[1]->bufferedMessages()),
              (std::vector<std::string>{"2 " + std::to_string(ids[0]) + " " + n0 + " hello all",
                                        "1 " + std::to_string(ids[2]) + " " + n2 + " psst"}));
    const auto received = chats[2]->bufferedMessages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(line(*received[0]), "2 " + std::to_string(ids[0]) + " " + n0 + " hello all");
    EXPECT_EQ(line(*received[1]), "3 " + std::to_string(ids[1]) + " " + n1 + " psst");
    EXPECT_TRUE(received[1]->isPrivateMessage());
    EXPECT_FALSE(received[1]->isOwnMessage());
    // Every listed message reached the delegate, in list order.
    for (size_t i = 0; i < chats.size(); ++i) {
        EXPECT_EQ(lines(delegates[i]->heard()), lines(chats[i]->bufferedMessages())) << i;
    }
}

TEST_F(ChatOnline, ControlMessagesNeverEnterTheList)
{
    chats[0]->sendControlMessage_withType_toUser("Native client suggestion", ChatControl, ids[1]);
    // A text after it on the same link: once it arrived, so had the control message.
    chats[0]->sendText_toUser("after", ids[1]);
    ASSERT_TRUE(heardCount(1, 1));
    EXPECT_EQ(lines(chats[1]->bufferedMessages()),
              (std::vector<std::string>{"3 " + std::to_string(ids[0]) + " " + name(0) + " after"}));
    EXPECT_EQ(lines(chats[0]->bufferedMessages()),
              (std::vector<std::string>{"1 " + std::to_string(ids[1]) + " " + name(1) + " after"}));
}

TEST_F(ChatOnline, AfterShutdownNothingIsSentOrHeard)
{
    chats[0]->stop();
    chats[0]->shutdown();
    EXPECT_EQ(chats[0]->delegate(), nullptr);
    EXPECT_EQ(chats[0]->theSession(), nullptr);
    chats[0]->sendText_toUser("lost", ids[1]);
    chats[2]->sendText_toUser("kept", ids[1]);
    ASSERT_TRUE(heardCount(1, 1));
    EXPECT_EQ(lines(chats[1]->bufferedMessages()),
              (std::vector<std::string>{"3 " + std::to_string(ids[2]) + " " + name(2) + " kept"}));
    EXPECT_TRUE(chats[0]->bufferedMessages().empty());
}

TEST_F(ChatOnline, TextsBeyondAsciiArriveAsTheyWereTyped)
{
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 5 \xF0\x9F\x99\x82";
    chats[0]->sendText_toUser(text, ids[1]);
    ASSERT_TRUE(heardCount(1, 1));
    EXPECT_EQ(chats[1]->bufferedMessages()[0]->textMsg(), text);
    EXPECT_EQ(chats[0]->bufferedMessages()[0]->textMsg(), text);
}

TEST_F(ChatOnline, AStoppedChatDropsItsTextsUnlisted)
{
    chats[0]->stop();
    chats[0]->sendText_toUser("dropped", ids[1]);
    chats[0]->sendText_toUser("dropped too", 0);
    // A later text of another sender: once it arrived, a sent one would have too.
    chats[2]->sendText_toUser("marker", ids[1]);
    ASSERT_TRUE(heardCount(1, 1));
    EXPECT_EQ(lines(chats[1]->bufferedMessages()),
              (std::vector<std::string>{"3 " + std::to_string(ids[2]) + " " + name(2) + " marker"}));
    EXPECT_TRUE(chats[0]->bufferedMessages().empty());
    EXPECT_TRUE(delegates[0]->heard().empty());
}

// Texts as the chat control hands them over, without a session: a flood
// longer than the list keeps the newest in order, and the delegate hears of
// every one.
TEST(ChatFlood, TheListKeepsTheNewestMessagesAndTheDelegateHearsEach)
{
    FOCChat chat(nullptr, FReference<FComSession>());
    const auto heard = std::make_shared<Testing::RecordingChatDelegate>();
    chat.setDelegate(heard);
    const size_t extra = 3;
    const size_t total = FOCChat::MaxMessages + extra;
    for (size_t i = 0; i < total; ++i) {
        chat.textReceived_withType_fromClient("m" + std::to_string(i), i % 2 == 0 ? ChatTextToAll : ChatTextToOne,
                                              7);
    }
    std::vector<std::shared_ptr<ChatMessage>> kept = chat.bufferedMessages();
    ASSERT_EQ(kept.size(), FOCChat::MaxMessages);
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i]->textMsg(), "m" + std::to_string(i + extra)) << i;
    }
    EXPECT_EQ(kept.back()->msgType(), (total - 1) % 2 == 0 ? ChatMessage::ReceivedByAll : ChatMessage::ReceivedPrivate);
    const auto all = heard->heard();
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(all.front()->textMsg(), "m0");
    EXPECT_EQ(all.back(), kept.back());

    // An own text after the flood is the newest; the oldest kept one leaves.
    chat.textSent_withType_toClient("mine", ChatTextToAll, 0);
    kept = chat.bufferedMessages();
    ASSERT_EQ(kept.size(), FOCChat::MaxMessages);
    EXPECT_EQ(kept.front()->textMsg(), "m" + std::to_string(extra + 1));
    EXPECT_EQ(line(*kept.back()), "0 0  mine");
    chat.shutdown();
}

}  // namespace
