#pragma once

// A participant's plain service on the engine's channel, with no engine
// behind it: it cuts every engine message it receives out of each sender's
// bytes and records it, so that tests see the texts on the wire exactly.
//
// Threads: the session's receiving thread feeds it; the waits and look-ups
// may be called from any thread.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionEngine.h"
#include "FComSessionService.h"

namespace FSpace::Testing {

class RawEngineObserver : public FComSessionService {
public:
    struct Message {
        int sender = 0;
        FComSessionEngineDataHeader header;
        std::string payload;
    };

    RawEngineObserver();

    std::vector<Message> messages() const;
    // The payloads of the type-5 messages, in order of arrival.
    std::vector<std::string> commands() const;
    bool waitCommands(size_t count, int timeoutMs) const;

    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int clientId, long length) override;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::map<int, std::string> m_pending;  // bytes of an unfinished message per sender
    std::vector<Message> m_messages;
};

}  // namespace FSpace::Testing
