// Arbitrary package contents through the session's receive path and
// dispatcher, in the states in which the server talks to a client. The first
// byte picks the state; the rest is the package content.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComScriptedPackager.h"
#include "FComSessionTestDriver.h"
#include "FLog.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Harness {
    FComScriptedPackager* packager = nullptr;
    FReference<FComSessionTestDriver> session;

    Harness()
    {
        FComSessionComponents components = FComSessionComponents::production();
        // No keep-alive or ready-to-send period during a run.
        components.timing.keepAliveMs = 24u * 3600u * 1000u;
        components.timing.readyToSendMs = 24u * 3600u * 1000u;
        components.packager = [this](FComTransporter*, FRef<FEncProvider>, bool) {
            packager = new FComScriptedPackager();
            return FRef<IFComPackager>(packager);
        };
        FSessionSettings settings;
        session = new FComSessionTestDriver(nullptr, settings, nullptr, TFBinary<unsigned char>(), components);
        session->attachLogBook(FRef<FLogBook>(new FLogBookDummy()));
        session->setIdentity(1, 2, 3);
    }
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
