// Services attached to the session, and the session's slots seen as named
// properties.

#include <cmath>

#include "FComSession.h"
#include "FComSessionService.h"

namespace FSpace {

// Copies the list under the session lock so that callers can walk it and call into services
// without holding that lock. The copied references keep each service alive, which also means that
// a service detached in the meantime can still receive a call from a snapshot taken earlier.
FList<FReference<FComSessionService>> FComSession::servicesSnapshot() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_lstServices;
}

// A service is identified by its GUID: an empty reference or a GUID already in the list is refused
// and nothing changes. True means attached, not running, because registerSession reports no
// result.
bool FComSession::attachService(FReference<FComSessionService> service)
{
    if (!service) {
        return false;
    }
    const FGUID guid = service->Guid();
    {
        // The search and the insertion share one lock; otherwise two threads attaching the same
        // GUID could both find it absent and both add it.
        Guard guard(*this);
        for (const FReference<FComSessionService>& attached : m_lstServices) {
            if (attached->Guid() == guid) {
                return false;
            }
        }
        m_lstServices.add(service);
    }
    // Called without the lock, since registering may start the service at once and run its startup
    // hook. The service is already in the list by now, so a notification from another thread can
    // reach it before it has its session reference.
    service->registerSession(FReference<FComSession>(this));
    onSessionServiceAttached(guid);
    return true;
}

bool FComSession::detachService(FReference<FComSessionService> service)
{
    if (!service) {
        return false;
    }
    const FGUID guid = service->Guid();
    // Holds the entry past the locked block, so taking it off the list cannot run a service's
    // destructor under the session lock.
    FReference<FComSessionService> removed;
    {
        Guard guard(*this);
        for (long i = 0; i < m_lstServices.getCount(); ++i) {
            if (m_lstServices[i]->Guid() == guid) {
                removed = m_lstServices[i];
                m_lstServices.il_removeAt(i);
                break;
            }
        }
    }
    if (!removed) {
        return false;
    }
    // An empty session stops the service and makes it drop its reference to this one. The service
    // is already off the list, so no new snapshot will include it.
    service->registerSession(FReference<FComSession>());
    onSessionServiceDetached(guid);
    waitForServiceCalls();
    return true;
}

// Returns whether there was anything to detach; on an empty list it does nothing and gives false.
bool FComSession::detachAllServices()
{
    // The list is taken over under the lock and the services told outside
    // it: a service's shutdown may join a thread that waits for this lock.
    FList<FReference<FComSessionService>> services;
    {
        Guard guard(*this);
        services = std::move(m_lstServices);
    }
    const bool had = services.getCount() > 0;
    for (FReference<FComSessionService>& service : services) {
        service->unregisterSession();
        // Read before the reference is dropped below, which may be the last one to the service.
        const FGUID guid = service->Guid();
        onSessionServiceDetached(guid);
        service = nullptr;
    }
    if (had) {
        waitForServiceCalls();
    }
    return had;
}

// A ready-to-send pass or a data notification under way may still be in a
// detached service, holding a reference to this session that it took for
// the call. Detaching returns once they are over, so that the owner's
// reference is the last and the session never ends on one of its own
// threads in the middle of its work.
void FComSession::waitForServiceCalls()
{
    {
        // The empty block is the wait: ready-to-send hooks run under this lock, so getting it
        // means that a pass under way has ended. Callers must have released the session lock
        // first, or a hook that needs it could never finish.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> rts(m_oRtsLock);
    }
    // The same wait for notifications that are delivered under the event lock.
    lockEvents();
    unlockEvents();
}

// Out-of-range indexes are clamped, and negative ones count from the end. With three services, -1
// gives index 2, -5 becomes -2 and then 0, and 7 gives 2. Only an empty list gives an empty
// reference, so a loop must stop by ServiceCount, not by waiting for one.
FReference<FComSessionService> FComSession::getService(long index) const
{
    Guard guard(const_cast<FComSession&>(*this));
    const long count = m_lstServices.getCount();
    if (count == 0) {
        return FReference<FComSessionService>();
    }
    if (index < 0) {
        index += count;
    }
    if (index < 0) {
        index = 0;
    }
    if (index >= count) {
        index = count - 1;
    }
    return m_lstServices[index];
}

FReference<FComSessionService> FComSession::getService(const FGUID& guid) const
{
    Guard guard(const_cast<FComSession&>(*this));
    for (const FReference<FComSessionService>& service : m_lstServices) {
        if (service->Guid() == guid) {
            return service;
        }
    }
    return FReference<FComSessionService>();
}

// The number may be out of date as soon as the lock is released; with the clamping in getService,
// an index loop can then see the last service twice.
long FComSession::ServiceCount() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_lstServices.getCount();
}

// Works on a snapshot, so a service may attach or detach services from within its handler without
// disturbing this loop.
void FComSession::notifyPropertyChanged(const wchar_t* name)
{
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionPropertyChanged(name);
    }
}

// ---------------------------------------------------------------------------
// Properties

FGStr<wchar_t> FComSession::propertyName(const FComSessionSlotKey& key)
{
    // Client 12 and slot "Volume" give "12#Volume"; parsePropertyName is the inverse.
    std::wstring text = std::to_wstring(key.ClientId());
    text += L"#";
    text += key.Name().c_str();
    return FGStr<wchar_t>(text.c_str());
}

// Splits at the first '#', so a slot name may itself contain one: "12#a#b" is client 12, slot
// "a#b". Null, a leading '#' and a missing '#' are refused, and key is then left untouched.
bool FComSession::parsePropertyName(const wchar_t* name, FComSessionSlotKey& key)
{
    if (name == nullptr || *name == L'#') {
        return false;
    }
    const wchar_t* sign = name;
    while (*sign != 0 && *sign != L'#') {
        ++sign;
    }
    if (*sign == 0) {
        return false;
    }
    const wchar_t* p = name;
    bool negative = false;
    if (*p == L'-') {
        negative = true;
        ++p;
    }
    // Unsigned arithmetic wraps where int would overflow with undefined behaviour. It also lets
    // the lowest id through: "-2147483648" collects 2147483648, and subtracting that from 0u gives
    // the bit pattern of the smallest int.
    uint32_t value = 0;
    for (; p < sign && *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - L'0');
    }
    key = FComSessionSlotKey(sign + 1, static_cast<int>(negative ? 0u - value : value));
    return true;
}

FList<FGStr<wchar_t>> FComSession::getPropertyNames()
{
    FList<FGStr<wchar_t>> names;
    for (const FComSessionSlotKey& key : getSlots(nullptr, -1, -1)) {
        names.add(propertyName(key));
    }
    return names;
}

// A malformed name and a slot that is not found both give an empty value, so the caller cannot
// tell them apart.
TFValueBase<FTypeId> FComSession::getProperty(const wchar_t* name)
{
    FComSessionSlotKey key;
    if (!parsePropertyName(name, key)) {
        return TFValueBase<FTypeId>();
    }
    TFComSessionSlot<FComSessionSlotKey> slot;
    if (!findSlotData(key, slot)) {
        return TFValueBase<FTypeId>();
    }
    TFValueBase<FTypeId> value(slot.Value());
    value.setName("");
    return value;
}

// Maps the value's type onto the few types a slot is given here: bool, int, double, wide text and
// binary. What is read back may thus have another type than what was set.
bool FComSession::setProperty(const wchar_t* name, const TFValueBase<FTypeId>& value)
{
    FComSessionSlotKey key;
    if (!parsePropertyName(name, key)) {
        return false;
    }
    TFComSessionSlot<FComSessionSlotKey> slot(key);
    switch (value.Type()) {
    case FTypeBool:
        slot = value.As<bool>();
        break;
    case FTypeUInt:
        // Values above 2147483647 come out negative: 4294967295 is stored as -1.
        slot = static_cast<int>(value.As<unsigned int>());
        break;
    case FTypeInt:
        slot = value.As<int>();
        break;
    case FTypeUInt64:
        // A double holds integers exactly only up to 2^53, so 9007199254740993 is stored as
        // 9007199254740992.
        slot = static_cast<double>(value.As<unsigned long long>());
        break;
    case FTypeInt64:
        slot = static_cast<double>(value.As<long long>());
        break;
    case FTypeFloat:
        slot = static_cast<double>(value.As<float>());
        break;
    case FTypeDouble:
        slot = value.As<double>();
        break;
    case FTypeCString:
    case FTypeString: {
        const char* text = value.Type() == FTypeCString ? value.As<const char*>() : value.As<FGStr<char>>().c_str();
        std::wstring wide;
        for (; text != nullptr && *text != 0; ++text) {
            // Each byte becomes one wide character. The step through unsigned char keeps bytes
            // from 0x80 up positive: 0xE9 becomes character 233 instead of a sign-extended value.
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
        }
        slot = FGStr<wchar_t>(wide.c_str());
        break;
    }
    case FTypeWCString:
        slot = FGStr<wchar_t>(value.As<const wchar_t*>());
        break;
    case FTypeWString:
        slot = value.As<FGStr<wchar_t>>();
        break;
    case FTypeBinary:
        slot = value.As<TFBinary<unsigned char>>();
        break;
    case FTypeUChar:
    case FTypeSChar:
    case FTypeUShort:
    case FTypeShort:
        // These types raise an exception instead of returning false, before anything is stored or
        // sent.
        throw FInvalidOperationException();
    default:
        break;  // no slot form: an empty slot
    }
    return setSlotData(slot, 6, nullptr);
}

}  // namespace FSpace
