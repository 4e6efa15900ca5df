#pragma once

// The host of a service: where its files are, how it reports that it ended,
// and the system operations it may ask for.

#include "FTypeResource.h"
#include "FTypeString.h"

namespace FSpace {

class FService;

class FServiceContainer {
public:
    // The answer of a system operation this host cannot carry out.
    static constexpr unsigned int NotAvailable = 0x80000000u;

    virtual ~FServiceContainer() = default;

    // The service's log folder.
    virtual FGStr<wchar_t> getServiceLogFilePath(FService& service) = 0;
    // The service's configuration folder, "/", file.
    virtual FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file) = 0;
    // The service has ended; the host leaves its wait. The code is not used.
    virtual void serviceTerminated(FService& service, int code) = 0;

    virtual unsigned int performSystemReboot(FService& service) = 0;
    virtual unsigned int performSystemShutdown(FService& service) = 0;
    virtual unsigned int performLogout(FService& service) = 0;
    virtual unsigned int startProcessForService(FService& service, const wchar_t* path, const wchar_t* arguments) = 0;

    // The daemon's command line.
    virtual const FAppContext& Context() const = 0;
};

}  // namespace FSpace
