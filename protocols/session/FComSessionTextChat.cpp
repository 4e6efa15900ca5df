/*
 * Sends and receives chat lines as length-prefixed records and keeps a history of them. sendText
 * encodes a line, hands it to the session and, once that accepts it, records it and raises
 * onTextSent. Incoming bytes take the opposite path through onChannelDataNotification, which cuts
 * complete records from the channel, records each one and raises onTextReceived. Both directions
 * append to m_stack under the service's lock and release that lock before calling handlers.
 * Starting the service empties the history.
 */
#include "FComSessionTextChat.h"

#include <climits>

#include "CNSLog.h"
#include "FComWireBytes.h"

namespace FSpace {

namespace Com::Session::TextChat {
const FGUID Guid(FStrToken<wchar_t>(L"{acc190fa-21b5-47e5-b6a9-5923be2bf78b}"));
}
// Same value as TextChat::Guid above, which is the one the constructor passes on; a change to one
// has to be repeated here to keep them equal.
const FGUID FGUID_SessionTextChat(FStrToken<wchar_t>(L"{acc190fa-21b5-47e5-b6a9-5923be2bf78b}"));

namespace {

using HeldLock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

}  // namespace

FComSessionTextChat::FComSessionTextChat() : FComSessionService(Com::Session::TextChat::Guid, Channel, 6) {}

FComSessionTextChat::~FComSessionTextChat() = default;

void FComSessionTextChat::onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags)
{
    raiseEvent3(&FComSessionTextChatEventInterface::onTextReceived, client, text, flags);
}

void FComSessionTextChat::onTextSent(FRef<FComSession::Client> client, const wchar_t* text, int flags)
{
    raiseEvent3(&FComSessionTextChatEventInterface::onTextSent, client, text, flags);
}

// "Hi" gives 11 bytes: body length 3 (two characters and the closing 0), the flags, 'H', 'i', 0.
// The line ends at the first character whose low byte is 0, not only at a real terminator.
std::vector<unsigned char> FComSessionTextChat::encodeLine(const wchar_t* text, int flags)
{
    std::vector<unsigned char> record;
    if (text == nullptr || static_cast<unsigned char>(text[0]) == 0) {
        return record;
    }
    long narrow = 0;
    while (static_cast<unsigned char>(text[narrow]) != 0) {
        ++narrow;
    }
    if (narrow >= INT32_MAX) {
        return record;  // no body length could say it
    }
    // resize fills with zeros, so the closing 0 byte is already in place and the copy loop leaves
    // it alone.
    record.resize(static_cast<size_t>(HeaderSize + narrow + 1));
    putLE32(record.data(), static_cast<uint32_t>(narrow + 1));
    putLE32(record.data() + 4, static_cast<uint32_t>(flags));
    for (long i = 0; i < narrow; ++i) {
        record[static_cast<size_t>(HeaderSize + i)] = static_cast<unsigned char>(text[i]);
    }
    return record;
}

bool FComSessionTextChat::sendText(int targetClientId, const wchar_t* text, int flags)
{
    const FReference<FComSession> session = Session();
    if (State() != ServiceRunning || !session) {
        return false;
    }
    // A text whose first character has a zero low byte would go out as an
    // empty line: refused like an empty text.
    const std::vector<unsigned char> record = encodeLine(text, flags);
    if (record.empty()) {
        return false;
    }
    // Sent before it is recorded, so a refused line leaves no entry in the history.
    if (!sendData(targetClientId, record.data(), static_cast<long>(record.size()), nullptr)) {
        return false;
    }
    {
        HeldLock guard(*this);
        ChatStackEntry& entry = m_stack.emplace_back();
        entry.iClientId = session->ClientId();
        entry.iFlags = flags;
        entry.strText.append(text, FStrLength(text));
    }
    onTextSent(session->LocalClient(), text, flags);
    return true;
}

std::vector<FComSessionTextChat::ChatStackEntry> FComSessionTextChat::ChatStack() const
{
    HeldLock guard(const_cast<FComSessionTextChat&>(*this));
    return m_stack;
}

bool FComSessionTextChat::onServiceStartup()
{
    HeldLock guard(*this);
    m_stack.clear();
    return true;
}

void FComSessionTextChat::onChannelDataNotification(int clientId, long /*length*/)
{
    // Held for the whole loop, callbacks included, so peeking at a length and taking that record
    // stay one step.
    HeldLock receiving(m_receiveLock);
    for (;;) {
        const void* head = nullptr;
        if (!peekData(clientId, &head, 4) || head == nullptr) {
            return;
        }
        // Read as signed, then widened: FF FF FF FF becomes -1 and takes the branch below, and
        // adding HeaderSize to the largest length cannot overflow.
        const int64_t body = static_cast<int32_t>(getLE32(static_cast<const unsigned char*>(head)));
        if (body < 1) {
            unsigned char header[HeaderSize];
            if (!receiveData(clientId, header, HeaderSize)) {
                return;  // the rest of the header comes later
            }
            if (!m_bMalformedLogged) {
                m_bMalformedLogged = true;
                CNSLog("Text chat: a line of client %d had the body length %lld; its header was skipped", clientId,
                       static_cast<long long>(body));
            }
            continue;
        }
        const int64_t total = body + HeaderSize;
        // Nothing is allocated for a record before all of it is waiting.
        if (getDataSize(clientId) < total) {
            return;
        }
        std::vector<unsigned char> record(static_cast<size_t>(total));
        if (!receiveData(clientId, record.data(), static_cast<long>(total))) {
            return;
        }
        const int32_t flags = static_cast<int32_t>(getLE32(record.data() + 4));
        std::vector<wchar_t> wide;
        // Stops at the first 0 byte even if the body length claims more text after it.
        for (int64_t i = HeaderSize; i < total && record[static_cast<size_t>(i)] != 0; ++i) {
            wide.push_back(static_cast<wchar_t>(record[static_cast<size_t>(i)]));
        }
        FMStr<wchar_t> text;
        if (!wide.empty()) {
            text.append(wide.data(), static_cast<long>(wide.size()));
        }
        {
            HeldLock guard(*this);
            ChatStackEntry& entry = m_stack.emplace_back();
            entry.iClientId = clientId;
            entry.iFlags = flags;
            entry.strText = text;
        }
        // The entry is already in the history here, so a handler that calls ChatStack finds the
        // line it is told about.
        onTextReceived(getClient(clientId), text.c_str(), flags);
    }
}

}  // namespace FSpace
