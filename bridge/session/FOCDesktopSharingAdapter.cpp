/*
 * Holds one process-wide factory behind a mutex and calls it to make a session's desktop-sharing
 * adapter, or returns null when the factory is empty.
 */
#include "FOCDesktopSharingAdapter.h"

#include <mutex>

namespace FSpace {

namespace {

std::mutex& factoryLock()
{
    static std::mutex lock;
    return lock;
}

FOCDesktopSharingAdapter::Factory& registeredFactory()
{
    static FOCDesktopSharingAdapter::Factory factory;
    return factory;
}

}  // namespace

void FOCDesktopSharingAdapter::registerFactory(Factory factory)
{
    std::lock_guard<std::mutex> guard(factoryLock());
    registeredFactory() = std::move(factory);
}

std::shared_ptr<FOCDesktopSharingAdapter> FOCDesktopSharingAdapter::objectWithSession_applicationFilter(
    const std::shared_ptr<FOCSession>& session, const ApplicationFilter& applicationFilter)
{
    Factory factory;
    {
        // Copying under the lock lets the factory run unlocked, so it may itself call
        // registerFactory without deadlock.
        std::lock_guard<std::mutex> guard(factoryLock());
        factory = registeredFactory();
    }
    return factory ? factory(session, applicationFilter) : nullptr;
}

}  // namespace FSpace
