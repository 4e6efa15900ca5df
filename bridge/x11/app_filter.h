// The engine-side application filter that desktop-sharing control hands to
// the engine with each stream. The sharing decisions live in
// FOCApplicationFilter; this object only answers the engine's questions with
// "nothing filtered".
#pragma once

#include "FEngineApplicationFilter.h"
#include "FTypeThread.h"

namespace FSpace {

class app_filter : public FEngineApplicationFilter, public FThreadLock_T<pthread_mutex_t> {
public:
    app_filter() = default;
    ~app_filter() override;

    bool GetFilterRegion(FRef<FWinRegion>& shared, FRef<FWinRegion>& hidden) override;
    FRef<FWinRegion> GetFilterRegion(unsigned int window, bool& shared) override;
    FRef<FWinRegion> GetDesktopRegion() override;
    // A copy of the list, which nothing fills.
    FList<FRef<FEngineApplication>> GetApplications() override;
    FRef<FEngineApplication> OwnApplication() override;
    FRef<FEngineApplication> NewApplication() override;
    FRef<FEngineApplication> Desktop() override;
    FRef<FEngineApplication> Taskbar() override;
    bool AlwaysFilterDesktop() const override;
    void AlwaysFilterDesktop(bool on) override;
    bool AlwaysBlackOutOwnApplication() const override;
    void AlwaysBlackOutOwnApplication(bool on) override;

private:
    FList<FRef<FEngineApplication>> m_applications;
};

}  // namespace FSpace
