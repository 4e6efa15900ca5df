// Arbitrary package contents through the session's receive path and
// dispatcher, in the states in which the server talks to a client. The first
// byte picks the state; the rest is the package content. A few setting
// reads stay pending for the setting replies to match, and the session holds
// a client-to-client key from an open.
//
// A first byte with its high bit set instead builds one participant, data
// or slot record around arbitrary members and content: the second byte
// picks the record and whether client-to-client decryption is in use, the
// third where the members end and the content begins.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FComMessage.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Harness : ScriptedSession {
    Harness()
    {
        session->setIdentity(1, 2, 3);
        // A client-to-client key for the join requests to wrap.
        session->updateState(FComSession::StateOffline);
        session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        // Pending setting reads for the replies to match: a wildcard with a
        // delegate, one without, and an exact read that the first match takes.
        session->updateState(FComSession::StateOnline);
        for (const wchar_t* name : {L"ui.*", L"x*", L"A"}) {
            std::unique_ptr<FComSession::SettingDelegate> delegate;
            if (name[0] != L'x') {
                delegate.reset(new FDelegator3V<Harness, FComSession*, const wchar_t*, const wchar_t*>(
                    this, &Harness::onSetting));
            }
            session->loadSetting(name, delegate);
        }
    }

    void onSetting(FComSession*, const wchar_t* key, const wchar_t* value)
    {
        // Reads both texts to their ends.
        for (; key != nullptr && *key != 0; ++key) {
            sink += static_cast<unsigned>(*key);
        }
        for (; value != nullptr && *value != 0; ++value) {
            sink += static_cast<unsigned>(*value);
        }
    }

    unsigned sink = 0;
};

// The same records without client-to-client encryption.
struct PlainHarness : ScriptedSession {
    PlainHarness() { session->setIdentity(1, 2, 3); }
};

void structured(ScriptedSession& harness, FComSession::StateType state, const uint8_t* data, size_t size)
{
    static const char* const names[] = {"SessionData", "SessionSlotData", "SessionInfo", "ClientUpdateNotification",
                                        "SessionBufferInfo"};
    if (size < 2) {
        return;
    }
    const char* name = names[(data[0] & 0x7F) % 5];
    const size_t split = size - 2 > 0 ? data[1] % (size - 1) : 0;
    const std::string members(reinterpret_cast<const char*>(data + 2), split);
    const std::string content(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);
    const std::string header = std::string("<") + name + ">" + members + "</" + name + ">";
    harness.session->updateState(state);
    harness.packager->enqueue(frameOf(header, content));
    harness.session->onPackageReceived(harness.packager, 0);
    // Nothing reads the FIFOs here: each input starts from empty ones.
    harness.session->releaseSessionData();
    harness.session->setIdentity(1, 2, 3);
    harness.session->clearRecords();
    harness.packager->clearSent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    static PlainHarness plain;
    static const FComSession::StateType states[] = {
        FComSession::StateIdle,   FComSession::StateConnected, FComSession::StateOffline,
        FComSession::StateJoining, FComSession::StateOnline,   FComSession::StateLeaving,
    };
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 0x80) != 0) {
        // States 25 and 40, with or without the decrypting prototype.
        const FComSession::StateType state = (data[0] & 1) != 0 ? FComSession::StateOnline : FComSession::StateJoining;
        const bool encrypted = size > 1 && (data[1] & 0x80) != 0;
        structured(encrypted ? static_cast<ScriptedSession&>(harness) : static_cast<ScriptedSession&>(plain), state,
                   data + 1, size - 1);
        return 0;
    }
    harness.session->updateState(states[data[0] % 6]);
    harness.packager->enqueue(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    harness.session->onPackageReceived(harness.packager, 0);
    harness.session->clearRecords();
    harness.packager->clearSent();
    return 0;
}
