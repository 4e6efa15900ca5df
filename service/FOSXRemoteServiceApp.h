#pragma once

// The daemon's host under systemd: builds the service, starts it,
// turns the process's main loop until the service reports its end, and
// carries out the system operations the service asks for.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "FServiceContainer.h"
#include "KmoHostService.h"

namespace FSpace {

namespace Platform {
class PlatEventLoop;
}

class FOSXRemoteServiceApp : public FServiceContainer {
public:
    using ServiceFactory = std::function<std::unique_ptr<FService>(FServiceContainer&)>;

    // Builds the service (KmoHostService unless a factory is given); its
    // constructor's exception leaves this one.
    explicit FOSXRemoteServiceApp(const FAppContext& context, const ServiceFactory& factory = {});
    ~FOSXRemoteServiceApp() override;

    // Installs the main loop, onServiceStart, the configuration monitors
    // (none in unregister mode), then the loop until serviceTerminated;
    // the monitors end with the loop. 0.
    int run();
    // The stop on the termination signal: the monitors, then onServiceStop.
    void shutdown();

    const FAppContext& Context() const override { return m_context; }
    FGStr<wchar_t> getServiceLogFilePath(FService& service) const override;
    FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file) const override;
    void serviceTerminated(FService& service, int code) override;
    unsigned int performSystemReboot(FService& service) override;
    unsigned int performSystemShutdown(FService& service) override;
    unsigned int performSessionLogout(FService& service, unsigned long long session) override;
    unsigned int startProcessForService(FService& service, const wchar_t* program,
                                        const FList<FGStr<wchar_t>>& arguments, const wchar_t* logText,
                                        bool wait) override;

    FService& service() { return *m_service; }
    bool terminated() const noexcept { return m_terminated.load(); }

    // "<root>/sbin/shutdown" with "-r now" or "-h now"; any text on its
    // standard error is a failure, whatever its status.
    unsigned int performSystemShutdownOrRestart(FService& service, bool restart);

private:
    void startMonitors();
    void stopMonitors();

    FAppContext m_context;
    std::atomic<bool> m_monitoring{false};
    std::shared_ptr<Platform::PlatEventLoop> m_loop;
    std::atomic<bool> m_terminated{false};
    std::atomic<unsigned int> m_tasks{0};
    std::unique_ptr<FService> m_service;
};

// The folder and file paths of a service, as every host gives them.
FGStr<wchar_t> getServiceLogFilePath(FService& service);
FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file);

}  // namespace FSpace
