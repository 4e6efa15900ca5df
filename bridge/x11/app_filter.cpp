/*
 * Answers the engine's filter questions with fixed values: no regions, no application objects and
 * both switches off, with their setters ignoring the argument.
 */
#include "app_filter.h"

namespace FSpace {

app_filter::~app_filter() { m_applications.removeAll(); }

bool app_filter::GetFilterRegion(FRef<FWinRegion>&, FRef<FWinRegion>&) { return false; }

FRef<FWinRegion> app_filter::GetFilterRegion(unsigned int, bool&) { return {}; }

FRef<FWinRegion> app_filter::GetDesktopRegion() { return {}; }

FList<FRef<FEngineApplication>> app_filter::GetApplications()
{
    // The list is copied under this object's lock, so the caller can walk the result without
    // holding it.
    lock();
    FList<FRef<FEngineApplication>> copy(m_applications);
    unlock();
    return copy;
}

FRef<FEngineApplication> app_filter::OwnApplication() { return {}; }

FRef<FEngineApplication> app_filter::NewApplication() { return {}; }

FRef<FEngineApplication> app_filter::Desktop() { return {}; }

FRef<FEngineApplication> app_filter::Taskbar() { return {}; }

bool app_filter::AlwaysFilterDesktop() const { return false; }

void app_filter::AlwaysFilterDesktop(bool) {}

bool app_filter::AlwaysBlackOutOwnApplication() const { return false; }

void app_filter::AlwaysBlackOutOwnApplication(bool) {}

}  // namespace FSpace
