#include "FXSysInfo.h"

#include "PlatSystem.h"

namespace FSpace {

double FXSysInfo::getSystemUpTime() { return Platform::uptimeSeconds(); }

}  // namespace FSpace
