// The installing helper: systemd starts it when the installer connects to
// its socket; started by hand it binds the socket itself.

#include "DeployHelper.h"
#include "FSysInfoSession.h"
#include "KmoHelperVersion.h"

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            FSpace::PHAnswerHelperSwitches(argc, argv, "DeployHelper", FSpace::DeployHelper::Label,
                                           "The installing helper of the installer")) {
        return *answered;
    }
    FSpace::PHOpenHelperLog(0x102, 0, "DeployHelper");
    FSpace::DeployHelper helper(KMO_HELPER_VERSION, KMO_HELPER_BUILD_VERSION, [] {
        FSpace::FGStr<wchar_t> name;
        int uid = -1;
        return FSpace::FOSXSysInfoSession::getConsoleUser(name, uid) && uid >= 0
                   ? std::optional<uid_t>(static_cast<uid_t>(uid))
                   : std::nullopt;
    });
    return helper.runMainLoop();
}
