// The chat facade on three real clients of a loopback meeting.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FOCChat.h"
#include "FOCSession.h"
#include "FOCTypes.h"
#include "LoopbackSessionChannels.h"
#include "policy_clients_support.h"

using namespace FSpace;

namespace {

class RecordingChatDelegate : public FOCChatDelegate {
public:
    void newChatMessage(const std::shared_ptr<ChatMessage>& message) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_heard.push_back(message);
    }
    std::vector<std::shared_ptr<ChatMessage>> heard() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_heard;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<ChatMessage>> m_heard;
};

// A message as one line: type, client id, name, text.
std::string line(const ChatMessage& m)
{
    return std::to_string(m.msgType()) + " " + std::to_string(m.clientId()) + " " + m.clientName() + " " +
           m.textMsg();
}

std::vector<std::string> lines(const std::vector<std::shared_ptr<ChatMessage>>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages) {
        out.push_back(line(*m));
    }
    return out;
}

class ChatOnline : public Testing::PolicyClientsTest {
protected:
    void SetUp() override
    {
        // Chat lines travel on a data channel, which needs send credit.
        Testing::LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 65536;
        room.meetings.setJoinScript(script);
        channels.setGrant(65536);
        join({Way::Tcp, Way::Tcp, Way::Tcp});
        for (size_t i = 0; i < members.size(); ++i) {
            room.layers[members[i]->link]->useChannels(&channels);
            facades.push_back(std::make_shared<FOCSession>());
            delegates.push_back(std::make_shared<RecordingChatDelegate>());
            chats.push_back(std::make_unique<FOCChat>(facades[i], FReference<FComSession>(members[i]->session)));
            chats[i]->setDelegate(delegates[i]);
            chats[i]->start();
        }
    }
    void TearDown() override
    {
        for (auto& chat : chats) {
            chat->stop();
            chat->shutdown();
        }
        chats.clear();
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
        Testing::PolicyClientsTest::TearDown();
    }

    std::string name(size_t i) { return focText(members[i]->session->getClient(ids[i])->Username().c_str()); }
    bool heardCount(size_t i, size_t count)
    {
        return wait(i, [&] { return chats[i]->bufferedMessages().size() >= count; });
    }

    Testing::LoopbackSessionChannels channels{room.meetings};
    std::vector<std::shared_ptr<FOCSession>> facades;
    std::vector<std::shared_ptr<RecordingChatDelegate>> delegates;
    std::vector<std::unique_ptr<FOCChat>> chats;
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

}  // namespace
