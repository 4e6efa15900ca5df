// The platform's probes for the state reports.

#include "KmoServicePlatform.h"

#include "FSysInfoSession.h"
#include "FSysInfoSystem.h"

namespace FSpace {

namespace {

constexpr unsigned int ProbeFailed = 0x80000000u;

}  // namespace

unsigned int KmoServicePlatform::memoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                                            uint64_t& physicalFree)
{
    swapTotal = swapFree = physicalTotal = physicalFree = 0;
    return ProbeFailed;
}

unsigned int KmoServicePlatform::systemDiskSpace(uint64_t& total, uint64_t& free)
{
    total = free = 0;
    return ProbeFailed;
}

double KmoServicePlatform::cpuAverageLoad()
{
    return -1.0;
}

FGStr<wchar_t> KmoServicePlatform::osFullName()
{
    return FSysInfoSystem::getOSFullName();
}

std::vector<unsigned int> KmoServicePlatform::listeningTcpPorts()
{
    return {};
}

std::vector<FSysInfoSession> KmoServicePlatform::loginSessions()
{
    return {};
}

}  // namespace FSpace
