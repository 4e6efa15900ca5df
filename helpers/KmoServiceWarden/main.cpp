// The service-control helper: systemd starts it when the status agent
// connects to its socket; started by hand it binds the socket itself.

#include "FSysInfoSession.h"
#include "KmoServiceWarden.h"
#include "KmoHelperVersion.h"

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            FSpace::PHAnswerHelperSwitches(argc, argv, "KmoServiceWarden", FSpace::KmoServiceWarden::Label,
                                           "The service-control helper of the status agent")) {
        return *answered;
    }
    FSpace::PHOpenHelperLog(0x101, 1, "KmoServiceWarden");
    FSpace::KmoServiceWarden warden(KMO_HELPER_VERSION, KMO_HELPER_BUILD_VERSION, [] {
        FSpace::FGStr<wchar_t> name;
        int uid = -1;
        return FSpace::FOSXSysInfoSession::getConsoleUser(name, uid) && uid >= 0
                   ? std::optional<uid_t>(static_cast<uid_t>(uid))
                   : std::nullopt;
    });
    return warden.runMainLoop();
}
