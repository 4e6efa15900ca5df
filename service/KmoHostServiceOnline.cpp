// Going online on every connection: the capability handshake, then the
// registration or the state report, or in unregister mode the withdrawal;
// each request watched by a wait that acts when no reply comes.

#include "KmoHostService.h"

#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FComStructsSession.h"
#include "FEncStruct.h"
#include "FSysInfoSystem.h"

namespace FSpace {

namespace {

FGStr<wchar_t> preference(FAppSuiteConfig& store, const wchar_t* key)
{
    FGStr<wchar_t> value;
    store.getData(key, value);
    return value;
}

// "1" or "true" once A to Z are lowered; anything else is false.
bool replaceFlagOf(const FGStr<wchar_t>& text)
{
    FGStr<wchar_t> lowered;
    for (const wchar_t* p = text.c_str(); p != nullptr && *p != 0; ++p) {
        const wchar_t unit[2] = {(*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p, 0};
        lowered.append(unit);
    }
    return lowered == L"1" || lowered == L"true";
}

// A text that does not parse is the empty GUID: preference texts are
// anybody's to write.
FGUID guidOf(const FGStr<wchar_t>& text)
{
    if (text.isEmpty()) {
        return FGUID();
    }
    try {
        return FGUID(FStrToken<wchar_t>(text));
    } catch (...) {
        return FGUID();
    }
}

}  // namespace

void KmoHostService::signalRegistrationWait()
{
    ++m_registrationGeneration;
    m_condRegistrationWait.set();
}

void KmoHostService::onOnline()
{
    FRef<IFComPackager> packager;
    bool unregister = false;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        packager = m_packager;
        m_iFailureCount = 0;
        m_mapReportedStates.removeAll();
        unregister = m_bUnregisterMode;
    }
    notifyActivity();
    if (!packager) {
        return;
    }
    FAppSuiteConfig& store = m_platform.preferences();
    const FGStr<wchar_t> remoteGuid = preference(m_platform.guidStore(), L"RemoteGuid");
    const int timeout = static_cast<int>(m_uRegistrationTimeout);

    if (unregister) {
        if (remoteGuid.isEmpty()) {
            FLogRecord record;
            record << "Unregistering service failed, no valid GUID found";
            addUserLogRecord(record);
            setLastError(FGStr<wchar_t>(L"Unregistering of this service cannot start due to an invalid guid"));
            initThreadedShutdown();
            return;
        }
        const FGUID guid = guidOf(remoteGuid);
        m_condRegistrationWait.reset();
        startRegistrationWait(timeout, FGStr<wchar_t>(L"UnregisterService"), true);
        FLogRecord record;
        record << "Unregistering service";
        addUserLogRecord(record);
        unregisterService(guid);
        return;
    }

    FGStr<wchar_t> name = preference(store, L"RegisterName");
    const FGStr<wchar_t> parentFolder = preference(store, L"RegisterParentFolder");
    const bool replaceExisting = replaceFlagOf(preference(store, L"ReplaceExisting"));
    const FGUID oldService = guidOf(preference(store, L"oldServiceGUID"));
    FArray<FGStr<wchar_t>> infoLines;
    for (int i = 1; i <= 10; ++i) {
        FGStr<wchar_t> key(L"RegisterInfo");
        key.appendValueOf(i);
        infoLines.add(preference(store, key.c_str()));
    }
    sendCapabilityHandshake();

    if (!remoteGuid.isEmpty()) {
        const FGUID guid = guidOf(remoteGuid);
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            m_guidService = guid;
        }
        m_condRegistrationWait.reset();
        startRegistrationWait(timeout, FGStr<wchar_t>(L"UpdateService"), true);
        FLogRecord record;
        record << "Updating service state" << guid.toWString();
        addUserLogRecord(record);
        updateServiceState(guid, true, nullptr, nullptr);
        return;
    }

    if (name.isEmpty()) {
        FGStr<wchar_t> unused1;
        FGStr<wchar_t> unused2;
        FSysInfoSystem::getComputerInfo(name, unused1, unused2);
    }
    m_condRegistrationWait.reset();
    startRegistrationWait(timeout, FGStr<wchar_t>(L"RegisterService"), false);
    FGStr<wchar_t> fqdn;
    FSysInfoSystem::getComputerFQDN(fqdn);
    FLogRecord record;
    record << "Registering service";
    addUserLogRecord(record);
    registerService(0, name.c_str(), parentFolder.c_str(), infoLines, oldService, fqdn, replaceExisting,
                    getMACAddressString());
}

void KmoHostService::sendCapabilityHandshake()
{
    Structs::CapabilityHandshake handshake;
    handshake.strPlatform = FGStr<wchar_t>(L"Linux");
    handshake.strOSDescription = FGStr<wchar_t>(L"Linux");
    FMStr<char> text;
    if (FEncXmlTools<char>::serializeStructure(handshake, text, true)) {
        sendMessage(text.c_str());
    }
}

void KmoHostService::startRegistrationWait(int timeout, FGStr<wchar_t> name, bool shutdownOnTimeout)
{
    // Taken now: a reply that comes before the thread runs still ends it.
    const uint64_t generation = m_registrationGeneration.load();
    startDetached(std::function<void()>([this, timeout, name, shutdownOnTimeout, generation] {
        threaded_waitreg(timeout, name, shutdownOnTimeout, generation);
    }));
}

void KmoHostService::threaded_waitreg(int timeout, FGStr<wchar_t> name, bool shutdownOnTimeout, uint64_t generation)
{
    // A negative setting is an unsigned number, a wait of weeks as the
    // condition's unsigned milliseconds make it, never none: a wait of none
    // would end every connection as it registers. Past the unsigned range
    // the wait is held at its end rather than wrapped.
    const unsigned long long length =
        static_cast<unsigned long long>(static_cast<unsigned int>(timeout)) * m_timing.registrationUnit;
    const unsigned int milliseconds = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(length);
    KmoServiceClock& clock = m_platform.clock();
    int result = m_registrationGeneration.load() != generation ? 1 : clock.timedWait(m_condRegistrationWait, milliseconds);
    // A set that a reset followed before this thread woke still counts.
    if (result == 0 && m_registrationGeneration.load() != generation) {
        result = 1;
    }
    if (result != 0) {
        clock.sleep(1);
        return;
    }
    FLogRecord record;
    record << "RemoteService" << "Timeout reached:" << name;
    addLogRecord(record);
    if (shutdownOnTimeout) {
        initShutdown();
        return;
    }
    FRef<IFComPackager> packager;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        packager = m_packager;
    }
    if (packager) {
        packager->disconnect();
    }
}

}  // namespace FSpace
