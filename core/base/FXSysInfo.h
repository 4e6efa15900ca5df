#pragma once

namespace FSpace {

class FXSysInfo {
public:
    // Seconds since the machine was booted, with microsecond precision;
    // -1.0 when the boot clock cannot be read.
    static double getSystemUpTime();
};

}  // namespace FSpace
