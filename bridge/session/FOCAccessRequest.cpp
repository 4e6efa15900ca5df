/*
 * Answers a pending access request through a shared link that can be cut, not a direct pointer.
 * Each answer turns the request's weak reference into a strong one, takes a counted reference from
 * the link under its lock, and calls the access control after that lock is released. A link that
 * is gone or cut yields an empty reference, which the answers turn into false.
 */
#include "FOCAccessRequest.h"

#include <cstdio>

namespace FSpace {

void FOCAccessControlLink::cut()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_control = nullptr;
}

FReference<FComAccessControl> FOCAccessControlLink::get() const
{
    // The session holds the access control until after it cut the link, so
    // a pointer still here is alive while the count is taken.
    std::lock_guard<std::mutex> guard(m_lock);
    return FReference<FComAccessControl>(m_control);
}

std::shared_ptr<FOCAccessRequest> FOCAccessRequest::initWithKey_name_accessControl(
    uint32_t key, const std::string& name, const std::shared_ptr<FOCAccessControlLink>& accessControl)
{
    // The reference taken for this test is dropped at once and a cut may still follow, so each
    // answer looks the link up again.
    if (!accessControl || !accessControl->get()) {
        return nullptr;
    }
    return std::make_shared<FOCAccessRequest>(key, name, accessControl);
}

FReference<FComAccessControl> FOCAccessRequest::accessControl() const
{
    const std::shared_ptr<FOCAccessControlLink> link = m_accessControl.lock();
    return link ? link->get() : FReference<FComAccessControl>();
}

bool FOCAccessRequest::accept() const
{
    const FReference<FComAccessControl> control = accessControl();
    return control && control->setObjectAccepted(m_uniqueKey, false);
}

bool FOCAccessRequest::acceptAlways() const
{
    const FReference<FComAccessControl> control = accessControl();
    return control && control->setObjectAccepted(m_uniqueKey, true);
}

bool FOCAccessRequest::reject() const
{
    const FReference<FComAccessControl> control = accessControl();
    return control && control->setObjectRejected(m_uniqueKey);
}

std::string FOCAccessRequest::description() const
{
    char key[16];
    // A 32-bit key needs at most eight hex digits and the terminator; key 255 gives "ff".
    std::snprintf(key, sizeof key, "%x", m_uniqueKey);
    return "<FOCAccessRequest: " + m_name + ", key: " + key + ">";
}

}  // namespace FSpace
