/*
 * Rebuilds engine messages from the raw bytes of each sender and keeps them for tests to read.
 * Received bytes are added to the sender's entry in m_pending, and complete messages are cut from
 * its front into m_messages. One mutex guards both, and waitCommands sleeps on m_changed until
 * enough commands have come in.
 */
#include "RawEngineObserver.h"

#include <chrono>

namespace FSpace::Testing {

RawEngineObserver::RawEngineObserver()
    : FComSessionService(FComSessionEngine::EngineGUID(), FComSessionEngine::EngineChannel, 6)
{
}

void RawEngineObserver::onChannelDataNotification(int clientId, long /*length*/)
{
    TFBinary<unsigned char> bytes;
    if (!receiveData(clientId, bytes, -1) || bytes.Size() <= 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    std::string& pending = m_pending[clientId];
    pending.append(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
    // One notification may bring part of a message or several at once, so the loop cuts until too
    // little is left.
    while (pending.size() >= static_cast<size_t>(FComSessionEngineDataHeader::Size)) {
        Message message;
        message.sender = clientId;
        message.header.read(reinterpret_cast<const unsigned char*>(pending.data()));
        const int32_t length = message.header.iLength;
        // This check must precede the casts to size_t below, where a negative length would turn
        // huge. A length equal to Size is valid and gives an empty payload.
        if (length < FComSessionEngineDataHeader::Size) {
            // Lost framing: what follows cannot be cut apart any more.
            pending.clear();
            break;
        }
        // The header stays in pending and is read again when more bytes arrive.
        if (pending.size() < static_cast<size_t>(length)) {
            break;
        }
        message.payload = pending.substr(FComSessionEngineDataHeader::Size,
                                         static_cast<size_t>(length - FComSessionEngineDataHeader::Size));
        pending.erase(0, static_cast<size_t>(length));
        m_messages.push_back(std::move(message));
    }
    m_changed.notify_all();
}

std::vector<RawEngineObserver::Message> RawEngineObserver::messages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

std::vector<std::string> RawEngineObserver::commands() const
{
    std::vector<std::string> out;
    // messages() locks and returns a copy; holding m_lock here as well would deadlock.
    for (const Message& m : messages()) {
        if (m.header.iType == FComSessionEngineDataHeader::Command) {
            out.push_back(m.payload);
        }
    }
    return out;
}

// Counts the commands since construction, not since the call.
bool RawEngineObserver::waitCommands(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const Message& m : m_messages) {
            n += m.header.iType == FComSessionEngineDataHeader::Command ? 1 : 0;
        }
        return n >= count;
    });
}

}  // namespace FSpace::Testing
