#pragma once

// A pending request of another participant for a right on this computer,
// as the user interface receives it: the access control's id of the
// request, the request's name (the first part of its state key) and the
// answers accept, accept always and reject.
//
// The request reaches its access control through the bridge session's
// link, which the facade cuts when it closes: the access control goes with
// the session, while the user interface may keep the request and answer it
// later. Such an answer changes nothing and returns false.
//
// Threads: any; the object does not change after it is made, and the
// access control locks itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FComAccessControl.h"

namespace FSpace {

// The bridge session's hold on its access control for the requests it
// handed out. The session cuts it before it lets the access control go.
class FOCAccessControlLink {
public:
    explicit FOCAccessControlLink(FComAccessControl* control) : m_control(control) {}
    FOCAccessControlLink(const FOCAccessControlLink&) = delete;
    FOCAccessControlLink& operator=(const FOCAccessControlLink&) = delete;

    // From now on get() answers empty.
    void cut();
    // A counted reference to the access control while the link holds it:
    // the caller then uses it outside the link's lock.
    FReference<FComAccessControl> get() const;

private:
    mutable std::mutex m_lock;
    FComAccessControl* m_control;  // under m_lock; not owned
};

class FOCAccessRequest {
public:
    FOCAccessRequest(uint32_t key, std::string name, std::weak_ptr<FOCAccessControlLink> accessControl)
        : m_uniqueKey(key), m_name(std::move(name)), m_accessControl(std::move(accessControl))
    {
    }
    // None when the link is missing or already cut.
    static std::shared_ptr<FOCAccessRequest> initWithKey_name_accessControl(
        uint32_t key, const std::string& name, const std::shared_ptr<FOCAccessControlLink>& accessControl);

    uint32_t uniqueKey() const { return m_uniqueKey; }
    const std::string& name() const { return m_name; }
    // The access control while its session is open; empty afterwards.
    FReference<FComAccessControl> accessControl() const;

    // Grants the right this once, grants it for good, or refuses it. False
    // when the access control no longer lists the request or its session
    // has closed.
    bool accept() const;
    bool acceptAlways() const;
    bool reject() const;

    // The same request: equal keys.
    bool operator==(const FOCAccessRequest& other) const { return m_uniqueKey == other.m_uniqueKey; }
    size_t hash() const { return m_uniqueKey; }
    // "<FOCAccessRequest: <name>, key: <key in hex>>"
    std::string description() const;

private:
    const uint32_t m_uniqueKey;
    const std::string m_name;
    const std::weak_ptr<FOCAccessControlLink> m_accessControl;
};

}  // namespace FSpace
