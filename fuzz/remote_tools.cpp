// Command texts through the remote tools' dispatcher, as a peer could send
// them: each input is one command text (one byte per character), with the
// first byte choosing the sender and whether an elevation handler answers,
// defers or is absent, and whether an auto-logon query is pending.

#include <cstddef>
#include <cstdint>

#include "PlatElevation.h"
#include "RemoteTools.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Harness : OnlineScriptedSession {
    Harness()
    {
        tools.Session(FReference<FComSession>(session.get()));
        service = FReference<FComSessionCommand>(
            dynamic_cast<FComSessionCommand*>(session->getService(FComSessionCommand::Guid).get()));
        tools.ElevateRequest.add(new RemoteTools::ElevateRequestDelegate<Harness>(this, &Harness::onElevate));
        tools.GetElevationInfo.add(new RemoteTools::ElevationInfoDelegate<Harness>(this, &Harness::onInfo));
    }
    void onElevate(RemoteTools*, RemoteTools::ElevateRequestArg& arg)
    {
        if (mode == 1) {
            arg.result = Platform::elevationInstallHelper(arg.user.str(), arg.password.str());
        } else if (mode == 2) {
            arg.result = RemoteTools::ElevationDeferred;
        }
    }
    void onInfo(RemoteTools*, RemoteTools::GetElevationInfoArg& arg) { arg.alreadyElevated = mode == 1; }

    RemoteTools tools;
    FReference<FComSessionCommand> service;
    int mode = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static Harness h;
    const uint8_t pick = data[0];
    h.mode = pick % 3;
    const int sender = 4 + ((pick >> 2) & 1);
    if ((pick & 8) != 0) {
        h.tools.queryAutoLogon(sender);
    }
    FRef<FComSessionCommand::Command> command(new FComSessionCommand::Command());
    command->iNumber = pick >> 4;
    command->iSecondValue = (pick >> 4) & 3;
    for (size_t i = 1; i < size && data[i] != 0; ++i) {
        const wchar_t c = static_cast<wchar_t>(data[i]);
        command->strText.append(&c, 1);
    }
    FComSessionCommand::CommandReceivedArg arg;
    arg.command = command;
    arg.client = sender;
    h.tools.CommandSvc_CommandReceived(h.service.get(), arg);
    if (h.mode == 2) {
        h.tools.sendElevationResponse(sender, (pick & 16) != 0 ? 0 : -1, command->iNumber);
    }
    // What was sent is not kept from one input to the next.
    h.packager->clearSent();
    h.session->releaseSessionData();
    return 0;
}
