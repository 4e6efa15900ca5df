#pragma once

#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FWinTypes.h"

namespace FSpace {

// A screen region; only the application filter's queries use it.
class FWinRegion {
public:
    virtual ~FWinRegion() = default;
    FList<FWinRect> rects;
};

// One shared application.
class FEngineApplication {
public:
    virtual ~FEngineApplication() = default;
    int32_t processId = 0;
};

// The set of application windows a sharer shares. It is only handed to the
// grabber; neither the engine nor the codecs call it.
class FEngineApplicationFilter {
public:
    struct FApplicationFilterArgs {
        FRef<FEngineApplication> application;
    };

    virtual ~FEngineApplicationFilter() = default;

    virtual bool GetFilterRegion(FRef<FWinRegion>& shared, FRef<FWinRegion>& hidden) = 0;
    virtual FRef<FWinRegion> GetFilterRegion(unsigned int window, bool& shared) = 0;
    virtual FRef<FWinRegion> GetDesktopRegion() = 0;
    virtual FList<FRef<FEngineApplication>> GetApplications() = 0;
    virtual FRef<FEngineApplication> OwnApplication() = 0;
    virtual FRef<FEngineApplication> NewApplication() = 0;
    virtual FRef<FEngineApplication> Desktop() = 0;
    virtual FRef<FEngineApplication> Taskbar() = 0;
    virtual bool AlwaysFilterDesktop() const = 0;
    virtual void AlwaysFilterDesktop(bool on) = 0;
    virtual bool AlwaysBlackOutOwnApplication() const = 0;
    virtual void AlwaysBlackOutOwnApplication(bool on) = 0;

    FEvent<FEngineApplicationFilter, FApplicationFilterArgs> ApplicationAdded;
    FEvent<FEngineApplicationFilter, FApplicationFilterArgs> ApplicationRemoved;
};

}  // namespace FSpace
