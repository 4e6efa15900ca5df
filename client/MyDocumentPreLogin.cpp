// MyDocument: a client started before any login follows the user who logs in.
#include "MyDocument.h"

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "KRFileSysWatcher.h"
#include "PreLoginUser.h"

#include <unistd.h>

namespace FSpace::Client {

void MyDocument::startLoginSessionWatcher()
{
    if (::geteuid() != 0 || m_loginSessionWatcher)
        return;
    m_loginSessionWatcher = std::make_unique<KRFileSysWatcher>(
        FOSXSysInfoSession::recordsPath().c_str(),
        [this](const std::string&, uint32_t) { checkForNewGUILoginSession(); });
}

void MyDocument::stopLoginSessionWatcher()
{
    m_loginSessionWatcher.reset();
}

void MyDocument::checkForNewGUILoginSession()
{
    if (::geteuid() != 0)
        return;
    CNSDbgLog("Received login session event while running pre-login mode ");
    const FRef<FSysInfoSession> session = FSysInfoSession::getLastLoginSession();
    if (!session) {
        CNSDbgLog("No GUI login session found.");
        return;
    }
    const FGStr<wchar_t> wide = session->getProperty(L"WTSUserName");
    std::string name;
    for (const wchar_t* at = wide.c_str(); at && *at; ++at)
        name.push_back(static_cast<char>(static_cast<uint32_t>(*at) & 0xFF));
    const UserSwitch result = switchToLoginUser(name);
    CNSLog("%s", result.logLine.c_str());
    if (::geteuid() != 0) {
        m_preLoginMode = false;
        // Root is gone for good: nothing more to follow. The watcher goes
        // with the session; here, in its own handler, it only stops.
        m_loginSessionWatcher->stop();
    }
}

}  // namespace FSpace::Client
