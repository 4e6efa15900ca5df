#pragma once

// One temporary service root for a fuzz target's whole run, and the service
// object built on it from the root's settings file.

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "FType.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"
#include "ServiceTestKit.h"

namespace ServiceFuzz {

using namespace FSpace;
using namespace FSpace::Testing;

inline void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Rig {
    Rig() { LogSwitches::setGeneralLogDisabled(true); }
    ServiceRoot root;
    ServiceTestPlatform platform;
    ServiceTestContainer host{root};

    // The built service, or none when its settings are not usable.
    std::unique_ptr<KmoHostService> build()
    {
        try {
            return std::make_unique<KmoHostService>(host, platform);
        } catch (const FException& error) {
            check(std::string(error.what()) == "Configuration invalid" ||
                  std::string(error.what()) == "Reading settings.xml failed");
            return nullptr;
        }
    }
    // Lets every log book go and removes their files, so that a long run
    // does not fill the disk.
    void clean()
    {
        FTransferLog::useLogBook(FRef<FLogBook>());
        // A "LogPath" moved the process's log folder.
        FSysInfoPaths::setUserLogDirW(widenBytes(root.logFolder()).c_str());
        for (const std::string& name : ServiceRoot::filesStartingWith(root.logFolder(), "KmoRS")) {
            ::unlink((root.logFolder() + name).c_str());
        }
    }
};

inline Rig& rig()
{
    static Rig* instance = new Rig;
    return *instance;
}

}  // namespace ServiceFuzz
