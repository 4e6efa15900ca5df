#include "FOSXRemoteServiceApp.h"

#include "CNSLog.h"
#include "RemoteServiceSettings.h"

namespace FSpace {

FGStr<wchar_t> getServiceLogFilePath(FService& service)
{
    const FGStr<wchar_t> name = service.ServiceName();
    return FOSXSystemConfig::getInstance().getServiceLogDirectory(name.c_str());
}

FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file)
{
    const FGStr<wchar_t> name = service.ServiceName();
    FGStr<wchar_t> path = FOSXSystemConfig::getInstance().getServiceConfigDirectory(name.c_str());
    path.append(L"/");
    path.append(FStrToken<wchar_t>(file != nullptr ? file : L""));
    return path;
}

FOSXRemoteServiceApp::FOSXRemoteServiceApp(const FAppContext& context)
    : m_context(context), m_service(std::make_unique<KmoHostService>(*this))
{
}

FOSXRemoteServiceApp::~FOSXRemoteServiceApp() = default;

int FOSXRemoteServiceApp::run()
{
    m_service->onServiceStart();
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_terminated; });
    return 0;
}

void FOSXRemoteServiceApp::shutdown()
{
    m_service->onServiceStop();
}

FGStr<wchar_t> FOSXRemoteServiceApp::getServiceLogFilePath(FService& service)
{
    return FSpace::getServiceLogFilePath(service);
}

FGStr<wchar_t> FOSXRemoteServiceApp::getServiceConfigFilePath(FService& service, const wchar_t* file)
{
    return FSpace::getServiceConfigFilePath(service, file);
}

void FOSXRemoteServiceApp::serviceTerminated(FService&, int)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_terminated = true;
    m_wake.notify_all();
}

unsigned int FOSXRemoteServiceApp::performSystemReboot(FService&)
{
    CNSLog("performSystemReboot: not available");
    return NotAvailable;
}

unsigned int FOSXRemoteServiceApp::performSystemShutdown(FService&)
{
    CNSLog("performSystemShutdown: not available");
    return NotAvailable;
}

unsigned int FOSXRemoteServiceApp::performLogout(FService&)
{
    CNSLog("performLogout: not available");
    return NotAvailable;
}

unsigned int FOSXRemoteServiceApp::startProcessForService(FService&, const wchar_t*, const wchar_t*)
{
    CNSLog("startProcessForService: not available");
    return NotAvailable;
}

}  // namespace FSpace
