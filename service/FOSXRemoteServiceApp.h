#pragma once

// The daemon's host: builds the service, starts it and waits until it
// reports that it has ended.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "FServiceContainer.h"
#include "KmoHostService.h"

namespace FSpace {

class FOSXRemoteServiceApp : public FServiceContainer {
public:
    // Builds the service; its constructor's exception leaves this one.
    explicit FOSXRemoteServiceApp(const FAppContext& context);
    ~FOSXRemoteServiceApp() override;

    // onServiceStart, then the wait for serviceTerminated. 0.
    int run();
    // The stop on the termination signal.
    void shutdown();

    FGStr<wchar_t> getServiceLogFilePath(FService& service) override;
    FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file) override;
    void serviceTerminated(FService& service, int code) override;
    unsigned int performSystemReboot(FService& service) override;
    unsigned int performSystemShutdown(FService& service) override;
    unsigned int performLogout(FService& service) override;
    unsigned int startProcessForService(FService& service, const wchar_t* path, const wchar_t* arguments) override;
    const FAppContext& Context() const override { return m_context; }

    KmoHostService& service() { return *m_service; }

private:
    FAppContext m_context;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_terminated = false;
    std::unique_ptr<KmoHostService> m_service;
};

// The folder and file paths of a service, as every host gives them.
FGStr<wchar_t> getServiceLogFilePath(FService& service);
FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file);

}  // namespace FSpace
