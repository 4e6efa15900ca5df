// The registration with the server: registering, withdrawing and refreshing
// it, the replies to each, the registration GUID in its root-only file and
// the MAC text the requests carry.

#include "KmoHostService.h"

#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FEncStruct.h"
#include "FSysInfoSystem.h"
#include "KmoServiceStructs.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// Serializes any of the request records and sends the text. False means that serializing or
// sending failed; true says nothing of the server's answer, which arrives later in the matching
// on... method.
template <class Record>
bool sendRecord(KmoHostService& service, const Record& record, FMStr<char>& text)
{
    if (!FEncXmlTools<char>::serializeStructure(record, text, true)) {
        return false;
    }
    return service.sendMessage(text.c_str());
}

// The cast shows a negative code as its unsigned 32-bit pattern, so -1 appears as all f digits.
void appendRegistrationHex(FGStr<wchar_t>& text, int code)
{
    text.appendHexOf(static_cast<unsigned int>(code));
}

}  // namespace

// Joins the addresses of all adapters, each followed by a semicolon, the last one included: two
// adapters A and B give "A;B;". The order is the platform's. If the adapters cannot be read the
// text is empty, the same as for a machine without any.
FGStr<wchar_t> KmoHostService::getMACAddressString()
{
    FSysInfoNetAdapters::EntryList adapters;
    FGStr<wchar_t> text;
    if (m_platform.networkAdapters(adapters) != 0) {
        return text;
    }
    for (const FRef<FSysInfoNetAdapters::IPAdapterEntry>& entry : adapters) {
        text.append(entry->MAC());
        text.append(L";");
    }
    return text;
}

// Returns a copy of the text that updateServiceRegistration last noted, taken under the service
// lock.
FGStr<wchar_t> KmoHostService::registeredMac()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_strRegisteredMac;
}

// Builds the registration request and sends it. The result tells only whether the request went
// out; the GUID the server assigns comes with onRegisterService.
bool KmoHostService::registerService(int servicetype, const wchar_t* name, const wchar_t* parentFolder,
                                     const FArray<FGStr<wchar_t>>& infoLines, FGUID oldService, FGStr<wchar_t> pcKey,
                                     bool replaceExisting, FGStr<wchar_t> macAddress)
{
    ServiceStructs::RegisterService record;
    record.servicetype = servicetype;
    // A null name or folder is sent as an empty text.
    record.strName = FGStr<wchar_t>(name != nullptr ? name : L"");
    record.strParentFolder = FGStr<wchar_t>(parentFolder != nullptr ? parentFolder : L"");
    record.guidOldService = oldService;
    record.strPCKey = pcKey;
    record.bReplaceExistingPCKey = replaceExisting;
    record.strMACAddress = macAddress;
    // The info lines travel inside the record as one text, which this second structure produces
    // from them.
    ServiceStructs::ServiceAdminServiceInfo info;
    info.setInfoLines(infoLines);
    record.strServerInfo = info.wideText();
    FMStr<char> text;
    // Serialized here and not through sendRecord, because the text is logged before it is sent.
    if (!FEncXmlTools<char>::serializeStructure(record, text, true)) {
        return false;
    }
    CNSDbgLog("Send service registration: %s", text.c_str());
    return sendMessage(text.c_str());
}

// Only sends the request. The stored GUID stays until onUnregisterService reports success.
bool KmoHostService::unregisterService(FGUID service)
{
    ServiceStructs::UnregisterService record;
    record.guidService = service;
    FMStr<char> text;
    return sendRecord(*this, record, text);
}

bool KmoHostService::updateServiceRegistration(FGUID service)
{
    // The adapters are read before the lock is taken, so a slow query does not hold up the rest of
    // the service.
    const FGStr<wchar_t> mac = getMACAddressString();
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // Noted before the request is sent, because onUpdateServiceRegistration reads it back when
        // the reply comes, possibly on another thread. Set afterwards, a quick reply could save
        // the previous text.
        m_strRegisteredMac = mac;
    }
    FGStr<wchar_t> fqdn;
    FSysInfoSystem::getComputerFQDN(fqdn);
    ServiceStructs::UpdateServiceRegistration record;
    record.guidService = service;
    record.strPCKey = fqdn;
    record.strMACAddress = mac;
    FMStr<char> text;
    return sendRecord(*this, record, text);
}

// The server's reply to registerService. A failure is recorded and the current server forgotten. A
// success stores the GUID first and only then takes it over in memory, so the service does not run
// under an identity it would lose at the next start.
void KmoHostService::onRegisterService(bool success, int code, const wchar_t* text, FGUID guid)
{
    if (!success) {
        FGStr<wchar_t> error(L"RegisterService failed, Error #");
        error.appendValueOf(code);
        error.append(L": ");
        if (text != nullptr) {
            error.append(text);
        }
        setLastError(error);
        FGStr<wchar_t> hex;
        appendRegistrationHex(hex, code);
        FLogRecord record;
        record << "RegisterService failed, Error Code:" << hex << (text != nullptr ? text : L"");
        addSysLog(FSysLogBase::Error, record);
        notifyActivity();
        // Taken only now, since setLastError above takes the same lock by itself.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_strCurrentServer = FGStr<wchar_t>();
        return;
    }
    signalRegistrationWait();
    const FGStr<wchar_t> guidText = guid.toWString();
    // Without a stored GUID the service shuts down instead of going on: m_guidService is not set
    // and the server is not told of a running service.
    if (m_platform.guidStore().setData(L"RemoteGuid", guidText) != 0) {
        FGStr<wchar_t> error(L"Failed to store GUID in registry");
        error.append(L", Guid=");
        error.append(guid.toString().c_str());
        setLastError(error);
        FLogRecord record;
        record << error;
        addSysLog(FSysLogBase::Error, record);
        initThreadedShutdown();
        return;
    }
    FLogRecord registered;
    registered << "Service successfully registered" << guidText;
    addUserLogRecord(registered);
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_guidService = guid;
    }
    // The wait for the registration was signalled above. The condition is reset before the next
    // wait starts, or that wait could end at once on the old signal.
    m_condRegistrationWait.reset();
    startRegistrationWait(static_cast<int>(m_uRegistrationTimeout), FGStr<wchar_t>(L"UpdateService"), true);
    // Comes last, when the GUID is stored, held in m_guidService and covered by the new wait.
    updateServiceState(guid, true, nullptr, nullptr);
}

// The server's reply to unregisterService. Both outcomes end in a shutdown; the difference is that
// only a success removes the stored GUID.
void KmoHostService::onUnregisterService(bool success, int code, const wchar_t* text)
{
    if (success) {
        // The result is an error code and not a count: 0 means the GUID is gone. Any other value
        // is kept as the last error, but the entry is still logged as a success, because the
        // server has withdrawn the registration.
        const unsigned int removed = m_platform.guidStore().clearData(L"RemoteGuid");
        if (removed == 0) {
            FLogRecord record;
            record << "Service successfully unregistered";
            addSysLog(FSysLogBase::Success, record);
        } else {
            FGStr<wchar_t> error(L"[UnregisterService] succeeded, but guid deletion failed, Error #");
            error.appendValueOf(static_cast<long long>(removed));
            setLastError(error);
            FGStr<wchar_t> number;
            number.appendValueOf(code);
            FLogRecord record;
            record << "Service successfully unregistered, but the service guid could not be removed from the registry"
                   << number << (text != nullptr ? text : L"");
            addSysLog(FSysLogBase::Success, record);
        }
        initThreadedShutdown();
        return;
    }
    // The stored GUID is left alone here, so the service still has its identity at the next start.
    FGStr<wchar_t> error(L"[UnregisterService] failed, Error #");
    error.appendValueOf(code);
    error.append(L": ");
    if (text != nullptr) {
        error.append(text);
    }
    setLastError(error);
    FGStr<wchar_t> hex;
    appendRegistrationHex(hex, code);
    FLogRecord record;
    record << "Failed to unregister service" << "ErrorCode:" << hex << (text != nullptr ? text : L"");
    addSysLog(FSysLogBase::Error, record);
    initThreadedShutdown();
}

// The server's reply to updateServiceRegistration. A failure is only logged and leaves the
// preferences as they were.
void KmoHostService::onUpdateServiceRegistration(bool success, int code)
{
    if (!success) {
        FLogRecord record;
        record << "RemoteService" << "Service registration update failed" << code;
        addLogRecord(record);
        return;
    }
    FAppSuiteConfig& store = m_platform.preferences();
    // Saves the text noted when the request was built and does not read the adapters again, so an
    // adapter that changed in between does not get saved as if the server knew of it.
    store.setData(L"MACAddressSaved", registeredMac());
    const unsigned int result = store.setData(L"ServiceUpdated1", true);
    FLogRecord record;
    if (result != 0) {
        record << "RemoteService" << "Service registration update - registry access failed" << result;
    } else {
        record << "RemoteService" << "Service registration update performed";
    }
    addLogRecord(record);
}

}  // namespace FSpace
