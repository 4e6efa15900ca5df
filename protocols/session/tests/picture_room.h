#pragma once

// Real clients in one session of the loopback server with its slot tables
// and fast-package relay, each with a picture service built in fast mode
// (it keeps fast mode only on a server with fast packages) whose handlers
// react as the camera video controller does, journaling what they read;
// and the camera-like senders of the suites.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fast_room.h"
#include "picture_support.h"
#include "slot_meeting_room.h"

namespace FSpace::Testing {
using FSpace::Server::Bytes;
using Server::LoopbackSessionFast;
using Server::LoopbackSessionSlots;

using Slots = LoopbackSessionSlots;

// The seed of a one-pixel test picture value (its first pixel's red byte),
// or -1 when the bytes are no such value.
inline int seedOf(const TFBinary<unsigned char>* bytes)
{
    if (bytes == nullptr || bytes->Size() != 5 + 3 + FComSessionPicture::GuidSize) {
        return -1;
    }
    return bytes->Data()[5];
}

inline std::string frameName(int i)
{
    return "H264:FRAME" + std::to_string(i);
}

inline std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

struct PictureMember {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<FComSessionPicture> service;
    Journal events;     // the listener's lines
    Journal reactions;  // what the handlers read
    std::unique_ptr<PictureListener> listener;

    FComSessionTestDriver& session() const { return *client->session; }
};

// Reacts as the camera video controller does: asks for announced pictures,
// decodes received ones, reads unknown bytes and sound.
inline void react(PictureMember& m, const std::string& event, int client, const std::wstring& name)
{
    FComSessionPicture& service = *m.service;
    const std::string label = std::to_string(client) + " " + std::string(name.begin(), name.end());
    if (event == "notified") {
        m.reactions.add(std::string("asked ") + label + (service.requestPicture(client, name.c_str()) ? "" : " refused"));
    } else if (event == "received") {
        const FRef<PictureCodec> picture = service.getPicture(client, name.c_str());
        Pixel first{};
        const bool decoded = picture && picture->get(0, 0, first) == 0;
        m.reactions.add("picture " + label + " " + (decoded ? std::to_string(first.r) : "undecoded"));
    } else if (event == "unknown") {
        const FRef<TFBinary<unsigned char>> bytes = service.getBytes(client, name.c_str(), 0);
        m.reactions.add("bytes " + label + " " + std::to_string(seedOf(bytes.get())));
    } else if (event == "sound") {
        const FRef<TFBinary<unsigned char>> bytes = service.getBytes(client, name.c_str(), 1);
        m.reactions.add("sound " + label + " " + (bytes ? fastText(*bytes) : "-"));
    }
}

class PictureRoom : public SlotMeetingRoom<PictureMember> {
public:
    struct Options {
        bool encrypted = true;
        bool fastServer = false;
        Slots::Unpaced unpaced = Slots::Unpaced::Bytes;
        Picture::CodecList (*codecs)() = testCodecs;
        // The members send their keep-alives at the client's own period:
        // a member that only sends fast packages hears nothing from the
        // server otherwise, and its link times out on a long stream.
        bool keepAlive = false;
    };

    PictureRoom(size_t count, const Options& options)
        : SlotMeetingRoom<PictureMember>(options.encrypted, options.unpaced,
                                         LoopbackSessionFast::capabilities(options.fastServer)),
          fast(room.server, room.meetings),
          m_options(options)
    {
        if (options.keepAlive) {
            room.timing.keepAliveMs = FComSessionTiming().keepAliveMs;
        }
        for (size_t i = 0; i < count; ++i) {
            add();
        }
    }
    // The listeners go before the services they listen to.
    ~PictureRoom()
    {
        for (PictureMember& member : members) {
            member.listener.reset();
        }
    }

    // A new member, its service built in fast mode; once every member knows
    // every other.
    PictureMember& add()
    {
        PictureMember& member = addMember([this](PictureMember& m) {
            m.service = new FComSessionPicture(m_options.codecs(), true);
            m.listener = std::make_unique<PictureListener>(*m.service, m.events);
            PictureMember* self = &m;
            m.listener->onPicture = [self](const std::string& event, int id, const std::wstring& name) {
                react(*self, event, id, name);
            };
        });
        EXPECT_EQ(member.service->FastMode(), m_options.fastServer);
        for (PictureMember& one : members) {
            for (PictureMember& other : members) {
                EXPECT_TRUE(slots.waitFor([&] { return bool(one.service->getClient(other.id)); }));
            }
        }
        return member;
    }

    // Publishes the frames at 30 per second as the camera does, each only
    // when canSendPicture allows its name; the seeds of the frames sent.
    static std::vector<int> camera(FComSessionPicture& service, int first, int count, const FGUID& codec)
    {
        std::vector<int> sent;
        auto next = std::chrono::steady_clock::now();
        for (int n = first; n < first + count; ++n) {
            const std::wstring name = wide(frameName(n % 10));
            if (service.canSendPicture(name.c_str())) {
                TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
                EXPECT_TRUE(service.sendPicture(name.c_str(), bytes, codec, n % 10));
                sent.push_back(n);
            }
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);  // the camera's frame rate, not a wait for an event
        }
        return sent;
    }

    // Publishes count frames as fast as canSendPicture lets each name go
    // (waiting for it); false when a name stayed held back.
    bool burst(FComSessionPicture& service, int first, int count, const FGUID& codec) const
    {
        for (int n = first; n < first + count; ++n) {
            const std::wstring name = wide(frameName(n % 10));
            if (!slots.waitFor([&] { return service.canSendPicture(name.c_str()); })) {
                return false;
            }
            TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
            service.sendPicture(name.c_str(), bytes, codec, n % 10);
        }
        return true;
    }

    static bool has(const Journal& journal, const std::string& line)
    {
        const auto lines = journal.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool waitLine(const Journal& journal, const std::string& line) const
    {
        return slots.waitFor([&] { return has(journal, line); });
    }

    LoopbackSessionFast fast;

private:
    Options m_options;
};

}  // namespace FSpace::Testing
