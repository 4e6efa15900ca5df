// Arbitrary package contents through the session's receive path and
// dispatcher, in the states in which the server talks to a client. The first
// byte picks the state; the rest is the package content. A few setting
// reads stay pending for the setting replies to match, and the session holds
// a client-to-client key from an open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    static const FComSession::StateType states[] = {
        FComSession::StateIdle,   FComSession::StateConnected, FComSession::StateOffline,
        FComSession::StateJoining, FComSession::StateOnline,   FComSession::StateLeaving,
    };
    if (size == 0) {
        return 0;
    }
    harness.session->updateState(states[data[0] % 6]);
    harness.packager->enqueue(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    harness.session->onPackageReceived(harness.packager, 0);
    harness.session->clearRecords();
    harness.packager->clearSent();
    return 0;
}
