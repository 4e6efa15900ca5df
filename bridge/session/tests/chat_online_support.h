/*
 * Joins one member per entry of ways() and lines up facades, delegates and chats by index, so that
 * i names the same client in each vector. A case sends through one chat, polls another with
 * heardCount() and compares the lists as text through lines(). The base fixture owns the members,
 * so the chats must be gone and the channels detached before its own teardown runs.
 */
#pragma once

// Three real clients of a loopback meeting over TCP, each with the chat
// facade on its session and a delegate that records what it was told.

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

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionMeetings;

class RecordingChatDelegate : public FOCChatDelegate {
public:
    void newChatMessage(const std::shared_ptr<ChatMessage>& message) override
    {
        // The lock lets a case read heard() while messages are still coming in on another thread.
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
inline std::string line(const ChatMessage& m)
{
    // An own text to everybody has client id 0 and an empty name, hence the two spaces in "0 0
    // hello all".
    return std::to_string(m.msgType()) + " " + std::to_string(m.clientId()) + " " + m.clientName() + " " +
           m.textMsg();
}

inline std::vector<std::string> lines(const std::vector<std::shared_ptr<ChatMessage>>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages) {
        out.push_back(line(*m));
    }
    return out;
}

class ChatOnline : public PolicyClientsTest {
protected:
    void SetUp() override
    {
        // Chat lines travel on a data channel, which needs send credit.
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 65536;
        // Must precede join(), so that the members' joins are answered with this credit.
        room.meetings.setJoinScript(script);
        join(ways());
        for (size_t i = 0; i < members.size(); ++i) {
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
            // A case may have stopped and shut down a chat already, so both calls have to bear
            // being repeated.
            chat->stop();
            chat->shutdown();
        }
        chats.clear();
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
        PolicyClientsTest::TearDown();
    }

    // How the three clients come in.
    virtual std::vector<Way> ways() const { return {Way::Tcp, Way::Tcp, Way::Tcp}; }

    std::string name(size_t i) { return focText(members[i]->session->getClient(ids[i])->Username().c_str()); }
    bool heardCount(size_t i, size_t count)
    {
        // Counts the listed messages, own texts included, and is content with more than count.
        return wait(i, [&] { return chats[i]->bufferedMessages().size() >= count; });
    }

    LoopbackSessionChannels& channels = room.meetings.channels();
    std::vector<std::shared_ptr<FOCSession>> facades;
    std::vector<std::shared_ptr<RecordingChatDelegate>> delegates;
    std::vector<std::unique_ptr<FOCChat>> chats;
};

}  // namespace FSpace::Testing
