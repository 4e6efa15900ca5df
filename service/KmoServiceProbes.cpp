// The platform's probes for the state reports: the system's own.

#include "KmoServicePlatform.h"

#include "FSysInfoNetstat.h"
#include "FSysInfoSession.h"
#include "FSysInfoSystem.h"

namespace FSpace {

// The four figures travel through the caller's references; the returned number is whatever
// getMemoryInfo returned, cast because this interface reports it as unsigned int.
unsigned int KmoServicePlatform::memoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                                            uint64_t& physicalFree)
{
    return static_cast<unsigned int>(FSysInfoSystem::getMemoryInfo(swapTotal, swapFree, physicalTotal, physicalFree));
}

unsigned int KmoServicePlatform::systemDiskSpace(uint64_t& total, uint64_t& free)
{
    return FSysInfoSystem::getSystemDiskSpace(total, free);
}

double KmoServicePlatform::cpuAverageLoad()
{
    return FSysInfoSystem::getCPUAverageLoad();
}

FGStr<wchar_t> KmoServicePlatform::osFullName()
{
    return FSysInfoSystem::getOSFullName();
}

// Reduces each netstat entry to its local port, in the order of the list. Nothing is sorted or
// merged here, so two entries on port 22, say on different addresses, give 22 twice; an empty list
// gives an empty vector.
std::vector<unsigned int> KmoServicePlatform::listeningTcpPorts()
{
    std::vector<unsigned int> ports;
    for (const FSysInfoNetstatData& entry : FSysInfoNetstat::getTcpServiceList()) {
        ports.push_back(entry.localPort);
    }
    return ports;
}

std::vector<FSysInfoSession> KmoServicePlatform::loginSessions()
{
    std::vector<FSysInfoSession> sessions;
    for (const FSysInfoSession& session : FSysInfoSession::getSessions(nullptr)) {
        sessions.push_back(session);
    }
    return sessions;
}

}  // namespace FSpace
