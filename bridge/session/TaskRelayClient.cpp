/*
 * Keeps one process-wide client that can be switched on and off, and turns key events into
 * messages for the helper. useDispatcherTool makes or drops the instance under a lock and then
 * updates the current FKeyEventHelper; the send methods hand their message to sendMessage and
 * return its answer.
 */
#include "TaskRelayClient.h"

#include <mutex>

namespace FSpace {

namespace {
std::mutex& instanceLock()
{
    static std::mutex lock;
    return lock;
}
std::shared_ptr<TaskRelayClient>& instanceValue()
{
    static std::shared_ptr<TaskRelayClient> instance;
    return instance;
}
}  // namespace

TaskRelayClient::TaskRelayClient() : PHAgentClient(-1, HelperPath, false) {}

std::shared_ptr<TaskRelayClient> TaskRelayClient::sharedInstance()
{
    std::lock_guard<std::mutex> guard(instanceLock());
    return instanceValue();
}

void TaskRelayClient::useDispatcherTool(bool use)
{
    // Both pointers live outside the locked block, so the registration and the release of a
    // dropped client happen after the lock is free.
    std::shared_ptr<TaskRelayClient> old;
    std::shared_ptr<TaskRelayClient> made;
    {
        std::lock_guard<std::mutex> guard(instanceLock());
        if (use == (instanceValue() != nullptr)) {
            return;
        }
        if (use) {
            made = std::make_shared<TaskRelayClient>();
            instanceValue() = made;
        } else {
            old = std::move(instanceValue());
        }
    }
    if (made) {
        FKeyEventHelper::setCurrent(made);
    } else if (FKeyEventHelper::current() == old) {
        // Another helper that has been made current in the meantime stays registered.
        FKeyEventHelper::setCurrent(nullptr);
    }
}

bool TaskRelayClient::installDispatcherToolAsUser(std::string* user, std::string* password)
{
    PHWipe(user);
    PHWipe(password);
    return false;
}

bool TaskRelayClient::sendKeyCodeEvent(uint32_t keyCode, bool keyDown)
{
    return sendMessage(PHMessage{{"Event", "KI"}, {"vk", keyCode}, {"down", keyDown}});
}

bool TaskRelayClient::sendCharCodeEvent(uint32_t charCode, bool keyDown)
{
    return sendMessage(PHMessage{{"Event", "KIU"}, {"uc", charCode}, {"down", keyDown}});
}

}  // namespace FSpace
