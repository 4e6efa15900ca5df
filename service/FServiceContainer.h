#pragma once

// The host of a service: where its files are, how it reports that it ended,
// and the system operations it may ask for.

#include "FTypeContainer.h"
#include "FTypeResource.h"
#include "FTypeString.h"

namespace FSpace {

class FService;

class FServiceContainer {
public:
    // The answer of a system operation that failed or that this host cannot
    // carry out.
    static constexpr unsigned int NotAvailable = 0x80000000u;

    virtual ~FServiceContainer() = default;

    // The daemon's command line.
    virtual const FAppContext& Context() const = 0;
    // The service's log folder.
    virtual FGStr<wchar_t> getServiceLogFilePath(FService& service) const = 0;
    // The service's configuration folder, "/", file.
    virtual FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file) const = 0;
    virtual void serviceRunning(FService& /*service*/) {}
    // The service has ended; the host leaves its wait. The code is not used.
    virtual void serviceTerminated(FService& service, int code) = 0;

    virtual unsigned int performSystemReboot(FService& service) = 0;
    virtual unsigned int performSystemShutdown(FService& service) = 0;
    virtual unsigned int performSessionLogout(FService& service, unsigned long long session) = 0;
    // Starts program with the arguments; logText heads the service's log
    // records of the start and, with wait, of the end it waits for.
    virtual unsigned int startProcessForService(FService& service, const wchar_t* program,
                                                const FList<FGStr<wchar_t>>& arguments, const wchar_t* logText,
                                                bool wait) = 0;
};

}  // namespace FSpace
