/*
 * Turns fast packages and media events into plain text lines, so a test can compare strings
 * instead of buffers. The service and the listener both append to a Journal that the test owns and
 * that has to outlive them, since they keep only a reference to it. Two small helpers carry
 * payloads between std::string and TFBinary, and two factories build an encrypting and a
 * decrypting stream from equal key bytes.
 */
#pragma once

// Fast packages as a test sees them: a service that journals every package
// it is told of, a listener on the session's video and sound events, and the
// AES stream pairs of client-to-client encryption.

#include <string>

#include "FComSession.h"
#include "FComSessionService.h"
#include "FEncCryptAes.h"
#include "channel_support.h"

namespace FSpace::Testing {

// "<name> <kind> <client id> <payload>" per package.
class FastService : public FComSessionService {
public:
    FastService(std::string name, unsigned int guid, Journal& journal)
        : FComSessionService(serviceGuid(guid), 0, 6), m_name(std::move(name)), m_journal(journal)
    {
    }
    void onFastPackageReceived(unsigned int kind, int clientId, const unsigned char* data,
                               unsigned int length) override
    {
        // The payload is taken by pointer and length, so zero bytes inside it survive and the line
        // keeps no pointer into the package. A service named "svc" told of kind 1 from client 7
        // with payload "abc" writes "svc 1 7 abc".
        m_journal.add(m_name + " " + std::to_string(kind) + " " + std::to_string(clientId) + " " +
                      std::string(reinterpret_cast<const char*>(data), length));
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}

private:
    std::string m_name;
    Journal& m_journal;
};

// "video <client id> <payload>" and "sound <client id> <name> <payload>";
// leaves the events when destroyed.
class MediaListener {
public:
    using S = FComSession;

    MediaListener(S& session, Journal& journal) : m_session(session), m_journal(journal)
    {
        // The delegates hold a plain pointer to this listener. That is why the class cannot be
        // copied and why the destructor has to take them off again.
        m_session.VideoReceived.add(new FEventDelegate<MediaListener, S, S::VideoReceivedArg>(this, &MediaListener::video));
        m_session.SoundReceived.add(new FEventDelegate<MediaListener, S, S::SoundArg>(this, &MediaListener::sound));
    }
    ~MediaListener()
    {
        // The constructor kept no pointer to its delegates, so new ones with the same object and
        // method are built here to name the handlers to remove. The session must still be alive at
        // this point, as its events are touched.
        m_session.VideoReceived.remove(new FEventDelegate<MediaListener, S, S::VideoReceivedArg>(this, &MediaListener::video));
        m_session.SoundReceived.remove(new FEventDelegate<MediaListener, S, S::SoundArg>(this, &MediaListener::sound));
    }
    MediaListener(const MediaListener&) = delete;
    MediaListener& operator=(const MediaListener&) = delete;

private:
    void video(S*, S::VideoReceivedArg& arg)
    {
        m_journal.add("video " + std::to_string(arg.iClientId) + " " +
                      std::string(reinterpret_cast<const char*>(arg.data), arg.length));
    }
    void sound(S*, S::SoundArg& arg)
    {
        std::string name;
        // Each wide character is cut down to one char, so only ASCII names come through unchanged.
        // A null or empty name leaves nothing between its two spaces in the line.
        for (const wchar_t* c = arg.strName.c_str(); c != nullptr && *c != 0; ++c) {
            name += static_cast<char>(*c);
        }
        m_journal.add("sound " + std::to_string(arg.iClientId) + " " + name + " " +
                      std::string(static_cast<const char*>(arg.data), arg.length));
    }

    S& m_session;
    Journal& m_journal;
};

inline TFBinary<unsigned char> fastBinary(const std::string& text)
{
    return TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
}

inline std::string fastText(const TFBinary<unsigned char>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
}

// The streams of client-to-client encryption on a fixed 32-byte key.
inline FRef<FEncByteStream> aesEncryptor()
{
    // These bytes must stay equal to the ones in aesDecryptor, otherwise the pair no longer fits
    // together.
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    return FRef<FEncByteStream>(new FEncCryptAesEncStream(false, key, 32, nullptr));
}
inline FRef<FEncByteStream> aesDecryptor()
{
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    return FRef<FEncByteStream>(new FEncCryptAesDecStream(false, key, 32, nullptr));
}

}  // namespace FSpace::Testing
