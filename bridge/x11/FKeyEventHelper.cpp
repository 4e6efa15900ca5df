#include "FKeyEventHelper.h"

#include <mutex>
#include <utility>

namespace FSpace {

namespace {
std::mutex& helperLock()
{
    static std::mutex lock;
    return lock;
}
std::shared_ptr<FKeyEventHelper>& helperValue()
{
    static std::shared_ptr<FKeyEventHelper> helper;
    return helper;
}
}  // namespace

std::shared_ptr<FKeyEventHelper> FKeyEventHelper::current()
{
    std::lock_guard<std::mutex> guard(helperLock());
    return helperValue();
}

void FKeyEventHelper::setCurrent(std::shared_ptr<FKeyEventHelper> helper)
{
    std::shared_ptr<FKeyEventHelper> old;
    {
        std::lock_guard<std::mutex> guard(helperLock());
        old = std::exchange(helperValue(), std::move(helper));
    }
    // The old helper may close its connection on release: not under the lock.
}

}  // namespace FSpace
