// The service's state reports to the server and their replies: the first
// good reply starts the state reader and checks the registration, failed
// online reports before it are retried until the limit shuts down.

#include "KmoHostService.h"

#include "FAppSuiteConfig.h"
#include "FEncStruct.h"
#include "FSysInfoSystem.h"
#include "KmoServiceStructs.h"

namespace FSpace {

// Fills the record, writes it as XML and hands it to sendMessage. A null state or error text goes
// out as an empty one. False means that the record could not be serialized or that sendMessage
// returned false; the server's own verdict comes later, through onUpdateServiceState.
bool KmoHostService::updateServiceState(FGUID guid, bool online, const wchar_t* state, const wchar_t* updateError)
{
    ServiceStructs::UpdateServiceState record;
    record.guidService = guid;
    record.bOnline = online;
    record.strStateData = FGStr<wchar_t>(state != nullptr ? state : L"");
    record.strClientVersion = FGStr<wchar_t>(L"3.20.0062");
    record.strProtocolVersion = FGStr<wchar_t>(L"3.00.0017");
    record.strUpdateError = FGStr<wchar_t>(updateError != nullptr ? updateError : L"");
    FMStr<char> text;
    if (!FEncXmlTools<char>::serializeStructure(record, text, true)) {
        return false;
    }
    return sendMessage(text.c_str());
}

// A good reply clears the failure count, starts the state reader once and checks the registration
// once. A bad one records the error; what follows depends on whether the reader is active: if so,
// the reported values are forgotten, otherwise a delayed retry or the shutdown follows.
void KmoHostService::onUpdateServiceState(bool success, int code, const wchar_t* text, const wchar_t* name)
{
    // Any reply, good or bad, ends the wait for it.
    signalRegistrationWait();
    if (success) {
        FLogRecord updated;
        updated << "RemoteService" << "ServiceState updated";
        addLogRecord(updated);
        bool startReader = false;
        {
            // The flag is tested and set under one lock, so of two good replies arriving together
            // just one starts the reader thread.
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            m_iFailureCount = 0;
            startReader = !m_bStateReportActive;
            m_bStateReportActive = true;
        }
        if (startReader) {
            // Reset before the thread starts: a signal left on the event would end the reader's
            // loop at its first wait.
            m_condStateReader.reset();
            m_threadStateReader.setRunning(true);
            m_threadStateReader.execute(new FExecutor0V<void>(
                new FDelegator0V<KmoHostService>(this, &KmoHostService::threaded_statereader)));
        }
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            m_strRegistrationName = FGStr<wchar_t>(name != nullptr ? name : L"");
        }
        // The flag is set before the check, so the check runs for the first good reply and not
        // again, whatever becomes of the registration update.
        if (!m_bRegistrationChecked) {
            m_bRegistrationChecked = true;
            FAppSuiteConfig& preferences = m_platform.preferences();
            bool updatedBefore = false;
            preferences.getData(L"ServiceUpdated1", updatedBefore);
            FGStr<wchar_t> savedMac;
            preferences.getData(L"MACAddressSaved", savedMac);
            const FGStr<wchar_t> mac = getMACAddressString();
            FGStr<wchar_t> fqdn;
            FSysInfoSystem::getComputerFQDN(fqdn);
            // The registration is sent again when no earlier update is noted in the preferences,
            // or when the saved MAC address differs from the present one, as after a change of
            // network card.
            if (!updatedBefore || !(savedMac == mac)) {
                const FGUID guid = serviceGuid();
                FLogRecord record;
                record << "RemoteService" << "Updating service registration" << guid.toWString() << fqdn << savedMac;
                addLogRecord(record);
                updateServiceRegistration(guid);
            }
        }
        return;
    }

    FLogRecord failed;
    failed << "Failed to update ServiceState" << code << (text != nullptr ? text : L"");
    addUserLogRecord(failed);
    FGStr<wchar_t> error(L"[UpdateServiceState] failed, Error #");
    error.appendValueOf(code);
    error.append(L": ");
    if (text != nullptr) {
        error.append(text);
    }
    setLastError(error);
    int taken = 0;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // With the reader active there is no retry thread and no count towards the limit. Emptying
        // the memory makes takeStateReport treat each value as new.
        if (m_bStateReportActive) {
            // The reader sends every value again in its next pass.
            m_mapReportedStates.removeAll();
            return;
        }
        // Holds the number of failures before this one. With a limit of 3, the first three
        // failures take 0, 1 and 2 and lead to a retry; the fourth takes 3 and starts the
        // shutdown. The test for a negative count comes first because the cast would turn it into
        // a huge number.
        taken = m_iFailureCount++;
    }
    if (taken >= 0 && static_cast<unsigned int>(taken) >= m_uRetryLimit) {
        initThreadedShutdown();
        return;
    }
    // One retry thread at a time, never detached while it waits: a detached
    // one would outlive the service that owns its event.
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // A retry that is still waiting will send the same online report, so this failure needs
        // none of its own.
        if (m_bUpdateRetryPending) {
            return;
        }
        m_bUpdateRetryPending = true;
    }
    // Past its wait, the previous retry only sends: it ends at once.
    m_threadUpdateWait.waitForThread();
    // Reset only after the previous thread has been joined, so that no thread still waits on the
    // event. A signal left over would make the new wait return at once and drop the retry.
    m_condUpdateWait.reset();
    m_threadUpdateWait.setRunning(true);
    m_threadUpdateWait.execute(
        new FExecutor0V<void>(new FDelegator0V<KmoHostService>(this, &KmoHostService::threaded_updatewait)));
}

// Sends the online report again after the retry delay. A nonzero result means the event was
// signalled before the time ran out, and then nothing is sent.
void KmoHostService::threaded_updatewait()
{
    const int woken = m_platform.clock().timedWait(m_condUpdateWait, m_timing.updateRetry);
    {
        // Cleared before the report goes out: if that report fails as well, its reply must find
        // the flag down to be able to plan the next retry.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_bUpdateRetryPending = false;
    }
    if (woken != 0) {
        return;
    }
    updateServiceState(serviceGuid(), true, nullptr, nullptr);
}

FGUID KmoHostService::serviceGuid()
{
    // The copy is made under the lock, so a caller keeps a consistent value even if the member is
    // replaced right afterwards.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_guidService;
}

FGStr<wchar_t> KmoHostService::registrationName()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_strRegistrationName;
}

int KmoHostService::failureCount()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_iFailureCount;
}

bool KmoHostService::stateReaderRunning()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_bStateReportActive;
}

size_t KmoHostService::reportedStateCount()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return static_cast<size_t>(m_mapReportedStates.getCount());
}

void KmoHostService::setReportedState(const FGStr<wchar_t>& key, const FGStr<wchar_t>& value)
{
    // Puts a value into the memory as if it had been reported, without sending it: a later report
    // with the same text for this key is skipped by takeStateReport.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_mapReportedStates.add(key, value);
}

}  // namespace FSpace
