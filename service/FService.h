/*
 * Binds a service to its host for life: the reference is never reseated, so the host must outlive
 * the service, and subclasses supply the name, start and stop steps.
 */
#pragma once

// A service run by an FServiceContainer.

#include "FLog.h"
#include "FServiceContainer.h"

namespace FSpace {

class FService : public FLoggable {
public:
    explicit FService(FServiceContainer& container) : m_container(container) {}
    ~FService() override = default;
    FService(const FService&) = delete;
    FService& operator=(const FService&) = delete;

    virtual FGStr<wchar_t> ServiceName() const = 0;
    virtual int onServiceStart() = 0;
    virtual int onServiceStop() = 0;

    FServiceContainer& Container() const noexcept { return m_container; }

protected:
    FServiceContainer& m_container;
};

}  // namespace FSpace
