#pragma once

// A test-driver session over the scripted packager, shared by the fuzz
// targets that feed it records: no keep-alive or ready-to-send period runs
// during a fuzz run, and the log book drops its lines.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComMessage.h"
#include "FComScriptedPackager.h"
#include "FComSessionTestDriver.h"
#include "FLog.h"

namespace FSpace::Testing {

struct ScriptedSession {
    FComScriptedPackager* packager = nullptr;
    FSessionSettings settings;
    FReference<FComSessionTestDriver> session;

    // prototype: the permission manager the session clones when it goes online.
    explicit ScriptedSession(const FSessionSettings& chosen = FSessionSettings(),
                             FRef<FComSessionPermissionManager> prototype = nullptr)
        : settings(chosen)
    {
        FComSessionComponents components = FComSessionComponents::production();
        components.timing.keepAliveMs = 24u * 3600u * 1000u;
        components.timing.readyToSendMs = 24u * 3600u * 1000u;
        components.packager = [this](FComTransporter*, FRef<FEncProvider>, bool) {
            packager = new FComScriptedPackager();
            return FRef<IFComPackager>(packager);
        };
        session = new FComSessionTestDriver(prototype, settings, nullptr, TFBinary<unsigned char>(), components);
        session->attachLogBook(FRef<FLogBook>(new FLogBookDummy()));
    }
};

// Online (state 40) in session 1 as client 3, as the channel and fast-package
// targets feed it.
struct OnlineScriptedSession : ScriptedSession {
    OnlineScriptedSession()
    {
        session->setIdentity(1, 2, 3);
        session->updateState(FComSession::StateOffline);
        session->updateState(FComSession::StateJoining);
        session->updateState(FComSession::StateOnline);
    }
};

// The next n input bytes as a little-endian number (fewer when the input ends).
inline uint32_t takeBytes(const uint8_t*& data, size_t& size, size_t n)
{
    uint32_t value = 0;
    for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) {
        value |= static_cast<uint32_t>(*data) << (8 * i);
    }
    return value;
}

// A plain message frame with this header and content, as the packager
// hands one over; empty when it cannot be built.
inline std::string frameOf(const std::string& header, const std::string& content)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    if (!content.empty()) {
        message.Content(content.data(), static_cast<long>(content.size()));
    }
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    if (!frame) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size()));
}

}  // namespace FSpace::Testing
