/*
 * Runs a real session and writes each observed step as a line of text, so that tests can wait for
 * lines and compare them. Lines starting with Hook: or Call: come from overridden methods, most of
 * which then pass the call on to FComSession, and lines starting with Event: come from delegates
 * the constructor adds to the session's events. All of them go through record, which appends under
 * m_lock and wakes the waitFor methods. The same lock guards scripted answers, such as slots and
 * the session number, that replace the session's own. Session threads start at the end of the
 * constructor and stop in the destructor.
 */
#include "FComSessionTestDriver.h"

#include <chrono>

#include <sys/utsname.h>

namespace FSpace::Testing {

namespace {

// Keeps the low byte of each character, so U+0141 comes out as A. A null pointer gives an empty
// string, which lets the recorders pass optional texts straight in.
std::string narrow(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text & 0xFF));
    }
    return out;
}

// Takes the components by value, so the caller's copy keeps its setting. Without this change the
// base constructor could start threads while the driver's members and overrides do not exist yet.
FComSessionComponents deferredThreads(FComSessionComponents components)
{
    components.startThreads = false;
    return components;
}

}  // namespace

FComSessionTestDriver::FComSessionTestDriver(FRef<FComSessionPermissionManager> permissions,
                                             FSessionSettings& settings, FComTransporter* transporter,
                                             TFBinary<unsigned char> signerKey,
                                             const FComSessionComponents& components)
    : FComSession(permissions, settings, transporter, signerKey, deferredThreads(components))
{
    // The delegates are added while no session thread runs, so no event raised by those threads
    // can be missed.
    StateChange.add(new FEventDelegate<FComSessionTestDriver, FComSession, StateType>(
        this, &FComSessionTestDriver::StateChange_));
    ConnectionChange.add(new FEventDelegate<FComSessionTestDriver, FComSession, ConnectionChangeArg>(
        this, &FComSessionTestDriver::ConnectionChange_));
    OperationResult.add(new FEventDelegate<FComSessionTestDriver, FComSession, OperationResultArg>(
        this, &FComSessionTestDriver::OperationResult_));
    Error.add(new FEventDelegate<FComSessionTestDriver, FComSession, ErrorArg>(this, &FComSessionTestDriver::Error_));
    Closure.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, ClosureArg>(this, &FComSessionTestDriver::Closure_));
    ClientJoined.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, int>(this, &FComSessionTestDriver::ClientJoined_));
    ClientUpdated.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, int>(this, &FComSessionTestDriver::ClientUpdated_));
    ClientLeft.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, int>(this, &FComSessionTestDriver::ClientLeft_));
    SessionFlushed.add(new FEventDelegate<FComSessionTestDriver, FComSession, SessionFlushedArg>(
        this, &FComSessionTestDriver::Flushed_));
    ClientPerformingAutoupdate.add(new FEventDelegate<FComSessionTestDriver, FComSession, ClientPerformingAutoupdateArg>(
        this, &FComSessionTestDriver::Autoupdate_));
    RPCSetPresentatorReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, RPCSetPresentatorReceivedArg>(
        this, &FComSessionTestDriver::Presentator_));
    RPCSetControllerReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, RPCSetControllerReceivedArg>(
        this, &FComSessionTestDriver::Controller_));
    ServerRecordStateChanged.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, bool>(this, &FComSessionTestDriver::Recording_));
    SessionSlotUpdate.add(new FEventDelegate<FComSessionTestDriver, FComSession, FComSessionSlotKey>(
        this, &FComSessionTestDriver::SlotUpdate_));
    RedirectReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, RedirectReceivedArg>(
        this, &FComSessionTestDriver::Redirect_));
    EchoReplyReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, EchoReplyReceivedArg>(
        this, &FComSessionTestDriver::Echo_));
    SessionUpdateRequired.add(new FEventDelegate<FComSessionTestDriver, FComSession, FGStr<wchar_t>>(
        this, &FComSessionTestDriver::UpdateRequired_));
    ServerChallenged.add(new FEventDelegate<FComSessionTestDriver, FComSession, ServerChallengedArg>(
        this, &FComSessionTestDriver::ServerChallenged_));
    ServerAuthRequired.add(new FEventDelegate<FComSessionTestDriver, FComSession, bool>(
        this, &FComSessionTestDriver::ServerAuthRequired_));
    CapabilityHandshakeReply.add(new FEventDelegate<FComSessionTestDriver, FComSession, CapabilityHandshakeReplyArg>(
        this, &FComSessionTestDriver::CapabilityReply_));
    URLChecked.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, bool>(this, &FComSessionTestDriver::URLChecked_));
    ServerListRetrieved.add(new FEventDelegate<FComSessionTestDriver, FComSession, bool>(
        this, &FComSessionTestDriver::ServerListRetrieved_));
    ServiceAttached.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, FGUID>(this, &FComSessionTestDriver::ServiceAttached_));
    ServiceDetached.add(
        new FEventDelegate<FComSessionTestDriver, FComSession, FGUID>(this, &FComSessionTestDriver::ServiceDetached_));

    // What the bridge tells the server about this client, on Linux.
    handshake_Platform(L"Linux");
    // With release 5.15.0 the text becomes Linux 5.15.0; if uname fails it stays Linux.
    std::wstring os = L"Linux";
    utsname name{};
    if (uname(&name) == 0) {
        os += L" ";
        for (const char* c = name.release; *c != 0; ++c) {
            // The step through unsigned char keeps a byte such as 0xE9 at 0xE9; a signed char
            // would be widened to a negative value first.
            os.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
        }
    }
    handshake_OSDesc(os.c_str());
    handshake_setCapability(L"kmo.engine.canpresent", true);
    handshake_setCapability(L"kmo.engine.sscv2", false);
    handshake_setCapability(L"kmo.client.fastpackets", true);
    // Comes last, when the subscriptions and handshake values are in place and virtual calls reach
    // this class.
    startSessionThreads();
}

// No thread may call an override of a half-destroyed driver.
FComSessionTestDriver::~FComSessionTestDriver()
{
    stopSessionThreads();
}

// Takes m_lock, which is not recursive, so it must not be called with that lock held. This is why
// the methods below record first and lock afterwards, or unlock before they call the session.
void FComSessionTestDriver::record(const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(text);
    }
    // Wakes every waiter, because each one looks for a different line.
    m_changed.notify_all();
}

std::vector<std::string> FComSessionTestDriver::records() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
}

// Returns the matching lines in recorded order. A line shorter than the prefix does not match, and
// an empty prefix matches every line.
std::vector<std::string> FComSessionTestDriver::recordsWithPrefix(const std::string& prefix) const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& text : m_records) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(text);
        }
    }
    return out;
}

// Call this before a step whose lines may have occurred before, because the waits also accept old
// lines. Slot copies are kept apart and are cleared by clearSlotRecords.
void FComSessionTestDriver::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
}

// Compares the whole line, so a trailing space counts. The list is searched before the first
// sleep, and a line recorded earlier ends the wait at once; false means the time ran out.
bool FComSessionTestDriver::waitForRecord(const std::string& text, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string& item : m_records) {
            if (item == text) {
                return true;
            }
        }
        return false;
    });
}

// Like waitForRecord, but the rest of the line is free. Numbers need care: a prefix ending in 1
// also matches a line that goes on with 12.
bool FComSessionTestDriver::waitForPrefix(const std::string& prefix, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string& item : m_records) {
            if (item.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    });
}

// Counts equal lines since the last clearRecords, not since this call. With one line already
// there, a count of 2 waits for one more, and a count of 0 returns true at once.
bool FComSessionTestDriver::waitForCount(const std::string& text, size_t count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        size_t seen = 0;
        for (const std::string& item : m_records) {
            seen += item == text ? 1 : 0;
        }
        return seen >= count;
    });
}

size_t FComSessionTestDriver::countOf(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t count = 0;
    for (const std::string& item : m_records) {
        count += item == text ? 1 : 0;
    }
    return count;
}

// This hook and the three after it are only recorded; the call is not passed on to FComSession.
void FComSessionTestDriver::onMessageSending() { record("Hook:onMessageSending"); }
void FComSessionTestDriver::onMessageSent(int result) { record("Hook:onMessageSent " + std::to_string(result)); }
void FComSessionTestDriver::onMessageReceived(int packageId)
{
    record("Hook:onMessageReceived " + std::to_string(packageId));
}
void FComSessionTestDriver::onMessageProcessed(int packageId, bool handled)
{
    record("Hook:onMessageProcessed " + std::to_string(packageId) + (handled ? " true" : " false"));
}
void FComSessionTestDriver::try2senddata()
{
    // Recorded before the session's own step, so this line precedes whatever that step records.
    record("Hook:try2senddata");
    FComSession::try2senddata();
}

void FComSessionTestDriver::onServerAuthRequired(bool& cancel)
{
    // Shows cancel as it came in, before the session's handling can change it.
    record(std::string("Call:onServerAuthRequired ") + (cancel ? "true" : "false"));
    FComSession::onServerAuthRequired(cancel);
}
void FComSessionTestDriver::onServerListRetrieved()
{
    record("Call:onServerListRetrieved");
    FComSession::onServerListRetrieved();
}
void FComSessionTestDriver::onServerListFailure(int code, const char* source, const char* description)
{
    // Only the code goes into the line; source and description are passed on unrecorded.
    record("Call:onServerListFailure " + std::to_string(code));
    FComSession::onServerListFailure(code, source, description);
}
void FComSessionTestDriver::onServerListMissing()
{
    record("Call:onServerListMissing");
    FComSession::onServerListMissing();
}
void FComSessionTestDriver::onServerChallengeError(int code, const wchar_t* description, const char* source)
{
    // Recorded once handled: a test that waits for the call reads the challenged list with its line.
    FComSession::onServerChallengeError(code, description, source);
    record("Call:onServerChallengeError " + std::to_string(code));
}
void FComSessionTestDriver::onServerChallengeFinished(bool failed, const wchar_t* text)
{
    // A null or empty text leaves a space at the end of the line, which an exact comparison has to
    // include.
    record(std::string("Call:onServerChallengeFinished ") + (failed ? "true " : "false ") + narrow(text));
    FComSession::onServerChallengeFinished(failed, text);
}
void FComSessionTestDriver::onServerChallengeInvalid(int number)
{
    record("Call:onServerChallengeInvalid " + std::to_string(number));
    FComSession::onServerChallengeInvalid(number);
}
void FComSessionTestDriver::onURLCheckFailed(FComSearch::SearchWarningArg& warning)
{
    record("Call:onURLCheckFailed");
    FComSession::onURLCheckFailed(warning);
}
void FComSessionTestDriver::onURLCheckSucceeded()
{
    record("Call:onURLCheckSucceeded");
    FComSession::onURLCheckSucceeded();
}

void FComSessionTestDriver::onPackagerConnecting(IFComPackager* packager)
{
    // Recorded before the session reacts, as in most packager calls here. Waiting for such a line
    // shows that the call arrived, not that the session has finished with it.
    record("Call:onPackagerConnecting");
    FComSession::onPackagerConnecting(packager);
}
void FComSessionTestDriver::onPackagerConnectionOpen(IFComPackager* packager)
{
    record("Call:onPackagerConnectionOpen");
    FComSession::onPackagerConnectionOpen(packager);
}
void FComSessionTestDriver::onPackagerConnected(IFComPackager* packager)
{
    FComSession::onPackagerConnected(packager);
    // Recorded once the session handled it: tests wait for this line.
    record("Call:onPackagerConnected");
}
void FComSessionTestDriver::onPackagerConnectFailed(IFComPackager* packager, unsigned int error)
{
    record("Call:onPackagerConnectFailed " + std::to_string(error));
    FComSession::onPackagerConnectFailed(packager, error);
}
void FComSessionTestDriver::onPackagerConnectionFailure(IFComPackager* packager, unsigned int error)
{
    record("Call:onPackagerConnectionFailure " + std::to_string(error));
    FComSession::onPackagerConnectionFailure(packager, error);
}
void FComSessionTestDriver::onPackagerDisconnecting(IFComPackager* packager)
{
    record("Call:onPackagerDisconnecting");
    FComSession::onPackagerDisconnecting(packager);
}
void FComSessionTestDriver::onPackagerDisconnected(IFComPackager* packager, bool failure)
{
    record(std::string("Call:onPackagerDisconnected ") + (failure ? "true" : "false"));
    FComSession::onPackagerDisconnected(packager, failure);
}
void FComSessionTestDriver::onPackagerReconnecting(IFComPackager* packager)
{
    record("Call:onPackagerReconnecting");
    FComSession::onPackagerReconnecting(packager);
}
void FComSessionTestDriver::onPackagerReconnected(IFComPackager* packager)
{
    record("Call:onPackagerReconnected");
    FComSession::onPackagerReconnected(packager);
}
void FComSessionTestDriver::onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel)
{
    // The property key is written as its number. The cancel flag is not part of the line, but the
    // session can still change it through the reference.
    record("Call:onPackagerRequiresInfo " + std::to_string(static_cast<int>(key)));
    FComSession::onPackagerRequiresInfo(packager, key, cancel);
}
// Recorded and not passed on, unlike most other packager calls; onFastPackageSent does the same.
void FComSessionTestDriver::onPackageSent(IFComPackager*, int id) { record("Call:onPackageSent " + std::to_string(id)); }
void FComSessionTestDriver::onPackagerProtocolError(IFComPackager* packager, unsigned int code)
{
    record("Call:onPackagerProtocolError " + std::to_string(code));
    FComSession::onPackagerProtocolError(packager, code);
}
void FComSessionTestDriver::onTransporterSent(IFComPackager* packager)
{
    record("Call:onTransporterSent");
    FComSession::onTransporterSent(packager);
}
void FComSessionTestDriver::onFastPackageReceived(IFComPackager* packager, FComFastPackage* package)
{
    record("Call:onFastPackageReceived");
    FComSession::onFastPackageReceived(packager, package);
}
void FComSessionTestDriver::onFastPackageSent(IFComPackager*, FComFastPackage*) { record("Call:onFastPackageSent"); }

void FComSessionTestDriver::StateChange_(FComSession*, StateType& state)
{
    record("Event:StateChange " + std::to_string(static_cast<int>(state)));
}
void FComSessionTestDriver::ConnectionChange_(FComSession*, ConnectionChangeArg& arg)
{
    // The line holds the connection code, the value and the text, in that order. Without a text it
    // ends in a space.
    record("Event:ConnectionChange " + std::to_string(static_cast<int>(arg.connection)) + " " +
           std::to_string(arg.value) + " " + narrow(arg.text.c_str()));
    // Takes the part of the application: once the server list is there, the driver goes on to
    // connect by itself, with the number given to setSessionNumber.
    if (arg.connection == ConnectionServerListRetrieved) {
        std::wstring number;
        bool has;
        {
            // Copies under the lock and lets go before connectServer, which can lead to further
            // recorded calls that need the same lock.
            std::lock_guard<std::mutex> guard(m_lock);
            number = m_sessionNumber;
            has = m_hasSessionNumber;
        }
        // A null pointer tells the session that no number was set, which is different from passing
        // an empty one.
        connectServer(has ? number.c_str() : nullptr);
    }
}

// Has to be called before the server list arrives, because the number is read at that moment.
// Passing null takes back an earlier number.
void FComSessionTestDriver::setSessionNumber(const wchar_t* number)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_hasSessionNumber = number != nullptr;
    m_sessionNumber = number != nullptr ? number : L"";
}

// A type of 0 or more is answered in place of the session's own; a negative one turns the question
// back to the session. After 3, LocalClientConnectionType sets type to 3 and returns true.
void FComSessionTestDriver::scriptLocalClientType(int type)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_localClientType = type;
}

bool FComSessionTestDriver::LocalClientConnectionType(int& type) const
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_localClientType >= 0) {
            type = m_localClientType;
            return true;
        }
    }
    // Not scripted: the participant list answers.
    return FComSession::LocalClientConnectionType(type);
}

// Replaces the whole table. From now on getSlots, findSlotData and slotTableVersion answer from
// the script and setSlotData no longer reaches the session.
void FComSessionTestDriver::scriptSlots(const std::vector<TFComSessionSlot<FComSessionSlotKey>>& slots)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_slots = slots;
    m_slotsScripted = true;
}

void FComSessionTestDriver::scriptSetSlotResult(bool result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_setSlotResult = result;
    // Switches all slot methods to the script, not just setSlotData. Without a call to
    // scriptSlots, lookups then go to whatever m_slots holds.
    m_slotsScripted = true;
}

std::vector<TFComSessionSlot<FComSessionSlotKey>> FComSessionTestDriver::writtenSlots() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
}

FList<FComSessionSlotKey> FComSessionTestDriver::getSlots(const wchar_t* prefix, int clientId, int typeMask)
{
    // Null is written as the word null, so that it can be told from an empty prefix, which leaves
    // two spaces in a row.
    record("Call:getSlots " + std::string(prefix == nullptr ? "null" : narrow(prefix)) + " " +
           std::to_string(clientId) + " " + std::to_string(typeMask));
    FList<FComSessionSlotKey> keys;
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_slotsScripted) {
        // Unlocks first, because the session's version may call overrides that record and would
        // wait for this lock forever.
        guard.unlock();
        return FComSession::getSlots(prefix, clientId, typeMask);
    }
    // The scripted answer ignores prefix, clientId and typeMask: every scripted key comes back, in
    // script order, so a test has to script just the slots it wants found.
    for (const auto& slot : m_slots) {
        keys.add(slot.Key());
    }
    return keys;
}

bool FComSessionTestDriver::findSlotData(const FComSessionSlotKey& key, TFComSessionSlot<FComSessionSlotKey>& slot)
{
    // Keys are written as client id, a hash sign and the name, for example 5#title. The other slot
    // lines use the same form.
    record("Call:findSlotData " + std::to_string(key.ClientId()) + "#" + narrow(key.Name().c_str()));
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_slotsScripted) {
        guard.unlock();
        return FComSession::findSlotData(key, slot);
    }
    for (const auto& stored : m_slots) {
        // The first slot with an equal key wins. Without a match, slot is left unchanged and the
        // answer is false.
        if (stored.Key() == key) {
            slot = stored;
            return true;
        }
    }
    return false;
}

uint64_t FComSessionTestDriver::slotTableVersion()
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_slotsScripted) {
        guard.unlock();
        return FComSession::slotTableVersion();
    }
    // Answers a different number on each call, for example 10, then 9, then 8, so a caller that
    // compares versions sees a changed table each time and does not rely on an earlier reading.
    return m_scriptedVersion--;
}

bool FComSessionTestDriver::setSlotData(const TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority,
                                        int* job)
{
    // The line shows whether a job pointer was passed, not what it points to.
    record("Call:setSlotData " + std::to_string(slot.Key().ClientId()) + "#" + narrow(slot.Key().Name().c_str()) +
           " type " + std::to_string(slot.Type()) + " priority " + std::to_string(priority) +
           (job == nullptr ? " nojob" : " job"));
    std::unique_lock<std::mutex> guard(m_lock);
    // Kept in both modes, so writtenSlots also lists writes that the script answers with false.
    m_written.push_back(slot);
    if (!m_slotsScripted) {
        guard.unlock();
        return FComSession::setSlotData(slot, priority, job);
    }
    // The scripted path stores nothing in the session and leaves the job value untouched. The slot
    // does not enter m_slots either, so a later findSlotData does not see it.
    return m_setSlotResult;
}

void FComSessionTestDriver::onServerConnected(const wchar_t* server)
{
    // Recorded only, like the other four hooks in this group; FComSession's own versions are not
    // called.
    record("Hook:onServerConnected " + narrow(server));
}
void FComSessionTestDriver::onServerDisconnected(bool failure)
{
    // Runs before the line is recorded, so a test that waits for the line knows that its callback
    // has finished. The callback runs on the thread that reports the disconnection.
    if (onDisconnected) {
        onDisconnected(failure);
    }
    record(std::string("Hook:onServerDisconnected ") + (failure ? "true" : "false"));
}
void FComSessionTestDriver::onServerReconnecting(const wchar_t* server)
{
    record("Hook:onServerReconnecting " + narrow(server));
}
void FComSessionTestDriver::onServerReconnected() { record("Hook:onServerReconnected"); }
void FComSessionTestDriver::onReadyToWork() { record("Hook:onReadyToWork"); }

void FComSessionTestDriver::ServerChallenged_(FComSession*, ServerChallengedArg& arg)
{
    // Two errors a and b for a failed server host give: true host [a|b]. Without errors the
    // brackets stay empty.
    std::string text = std::string("Event:ServerChallenged ") + (arg.m_bFailed ? "true " : "false ") +
                       narrow(arg.m_strServer.c_str()) + " [";
    for (long i = 0; i < arg.m_lstErrors.getCount(); ++i) {
        if (i > 0) {
            text += '|';
        }
        text.append(narrow(arg.m_lstErrors[i].c_str()));
    }
    record(text + "]");
}
void FComSessionTestDriver::ServerAuthRequired_(FComSession*, bool& cancel)
{
    // The callback may change cancel through the reference. Recording afterwards makes the line
    // show the final choice, where the Call: line of onServerAuthRequired shows the incoming
    // value.
    if (onAuthRequired) {
        onAuthRequired(cancel);
    }
    record(std::string("Event:ServerAuthRequired ") + (cancel ? "true" : "false"));
}
void FComSessionTestDriver::CapabilityReply_(FComSession*, CapabilityHandshakeReplyArg& arg)
{
    record("Event:CapabilityHandshakeReply " + narrow(arg.serverVersion.c_str()) + " " +
           (arg.refuseSemiEncryption ? "refuse" : "accept") + " " + (arg.multiConnections ? "multi" : "single"));
    // Here the line comes first, so waiting for it does not mean that the callback has run. The
    // callback gets the argument itself and can change it for the session.
    if (onCapabilityReply) {
        onCapabilityReply(arg);
    }
}
void FComSessionTestDriver::URLChecked_(FComSession*, bool& ok)
{
    record(std::string("Event:URLChecked ") + (ok ? "true" : "false"));
}
void FComSessionTestDriver::ServerListRetrieved_(FComSession*, bool& value)
{
    record(std::string("Event:ServerListRetrieved ") + (value ? "true" : "false"));
}
void FComSessionTestDriver::ServiceAttached_(FComSession*, FGUID& guid)
{
    record(std::string("Event:ServiceAttached ") + guid.toCString().c_str());
}
void FComSessionTestDriver::ServiceDetached_(FComSession*, FGUID& guid)
{
    record(std::string("Event:ServiceDetached ") + guid.toCString().c_str());
}
void FComSessionTestDriver::OperationResult_(FComSession*, OperationResultArg& arg)
{
    // Operation and result are written as numbers, followed by the text; an empty text leaves a
    // trailing space.
    record("Event:OperationResult " + std::to_string(static_cast<int>(arg.operation)) + " " +
           std::to_string(arg.result) + " " + narrow(arg.text.c_str()));
}
void FComSessionTestDriver::Error_(FComSession*, ErrorArg& arg)
{
    record("Event:Error " + std::to_string(arg.operation) + " " + std::to_string(arg.reason) + " " +
           narrow(arg.text.c_str()));
}
void FComSessionTestDriver::Closure_(FComSession*, ClosureArg& arg)
{
    // Closure comes before reason. A test that cares about the closure alone can wait for the
    // prefix up to that number.
    record("Event:Closure " + std::to_string(arg.closure) + " " + std::to_string(arg.reason) + " " +
           narrow(arg.description.c_str()));
}
void FComSessionTestDriver::ClientJoined_(FComSession*, int& id)
{
    record("Event:ClientJoined " + std::to_string(id));
}
void FComSessionTestDriver::Redirect_(FComSession*, RedirectReceivedArg& arg)
{
    record("Event:RedirectReceived " + narrow(arg.strRedirect.c_str()));
}
void FComSessionTestDriver::Echo_(FComSession*, EchoReplyReceivedArg& arg)
{
    // Runs before the record, so a test waiting for the echo line finds the callback's effects in
    // place.
    if (onEchoReply) {
        onEchoReply();
    }
    record("Event:EchoReplyReceived " + std::to_string(arg.iEchoId));
}

void FComSessionTestDriver::onClientDataReceived(int clientId, int channel, Fifo* buffer)
{
    // Stays -1 if the session does not run the function below, which sets such a case apart from
    // an empty buffer with 0 unread bytes.
    long unread = -1;
    lockedReceiveFifo(clientId, channel, [&](Fifo& fifo) { unread = fifo.UnreadSize(); });
    // Recorded after the buffer access has ended and before the session handles the data. With 128
    // unread bytes from client 5 on channel 2 the line ends in 5 2 128, and a null buffer adds the
    // word null.
    record("Call:onClientDataReceived " + std::to_string(clientId) + " " + std::to_string(channel) + " " +
           std::to_string(unread) + (buffer == nullptr ? " null" : ""));
    FComSession::onClientDataReceived(clientId, channel, buffer);
}

// Empties the buffer as it reads, so a second call returns just what arrived in between.
std::string FComSessionTestDriver::takeReceived(int clientId, int channel)
{
    std::string out;
    lockedReceiveFifo(clientId, channel, [&](Fifo& fifo) {
        long count = 0;
        unsigned char* bytes = fifo.takeAll(count);
        if (bytes != nullptr) {
            // The length is given explicitly because the data may contain zero bytes.
            out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        }
        // takeAll hands over an array that has to be freed here; deleting a null pointer does
        // nothing.
        delete[] bytes;
    });
    return out;
}

void FComSessionTestDriver::changeAvailableBufferSize(int delta)
{
    // The sign of delta is kept, so a reduction by 512 is written as -512.
    record("Call:changeAvailableBufferSize " + std::to_string(delta));
    FComSession::changeAvailableBufferSize(delta);
}

bool FComSessionTestDriver::updateClientBufferInfo(int clientId, int outstandingSize, int sendBufferSize,
                                                   bool overflow)
{
    // The order is client, outstanding size, send buffer size, then the overflow flag. The
    // session's own answer is returned and is not in the line.
    record("Call:updateClientBufferInfo " + std::to_string(clientId) + " " + std::to_string(outstandingSize) + " " +
           std::to_string(sendBufferSize) + (overflow ? " true" : " false"));
    return FComSession::updateClientBufferInfo(clientId, outstandingSize, sendBufferSize, overflow);
}

bool FComSessionTestDriver::updateSlotData(const TFComSessionSlot<FComSessionSlotKey>& slot)
{
    record("Call:updateSlotData " + std::to_string(slot.Key().ClientId()) + "#" + narrow(slot.Key().Name().c_str()) +
           " type " + std::to_string(slot.Type()));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Keeps a full copy, since the line holds just key and type; tests read the value through
        // updatedSlots. The copy is made before the session applies the slot, whatever it answers.
        m_updated.push_back(slot);
    }
    return FComSession::updateSlotData(slot);
}

std::vector<TFComSessionSlot<FComSessionSlotKey>> FComSessionTestDriver::updatedSlots() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_updated;
}

// Clears the copies of updated and written slots. The text lines, the scripted table and the
// switch to scripted answers remain.
void FComSessionTestDriver::clearSlotRecords()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_updated.clear();
    m_written.clear();
}

void FComSessionTestDriver::applyStateMapSlot(const FGStr<wchar_t>& entry, int first, int second, int index,
                                              const TFComSessionSlot<FComSessionSlotKey>& slot)
{
    // After the entry name come first, second, index, the slot type and its boolean value as 1 or
    // 0.
    record("Call:applyStateMapSlot " + narrow(entry.c_str()) + " " + std::to_string(first) + " " +
           std::to_string(second) + " " + std::to_string(index) + " " + std::to_string(slot.Type()) + " " +
           (slot.BoolValue() ? "1" : "0"));
    FComSession::applyStateMapSlot(entry, first, second, index, slot);
}

bool FComSessionTestDriver::removeLocalSlotData(const FComSessionSlotKey& key)
{
    // Shares its prefix with the overload below: removing key 5#title and removing all of client 5
    // both start with the same text up to the 5, so tests should compare the whole line.
    record("Call:removeLocalSlotData " + std::to_string(key.ClientId()) + "#" + narrow(key.Name().c_str()));
    return FComSession::removeLocalSlotData(key);
}

bool FComSessionTestDriver::removeLocalSlotData(int clientId)
{
    record("Call:removeLocalSlotData " + std::to_string(clientId));
    return FComSession::removeLocalSlotData(clientId);
}

void FComSessionTestDriver::onClientUpdated(FRef<Client> client, int reason)
{
    // A null client is written as 0 and is still passed on to the session.
    record("Hook:onClientUpdated " + std::to_string(client ? client->ClientId() : 0) + " " + std::to_string(reason));
    FComSession::onClientUpdated(client, reason);
}

void FComSessionTestDriver::ClientUpdated_(FComSession*, int& id)
{
    record("Event:ClientUpdated " + std::to_string(id));
}
void FComSessionTestDriver::ClientLeft_(FComSession*, int& id)
{
    record("Event:ClientLeft " + std::to_string(id));
}
void FComSessionTestDriver::Flushed_(FComSession*, SessionFlushedArg& arg)
{
    // The two flags follow in the order first, second, for example true false.
    record(std::string("Event:SessionFlushed ") + (arg.first ? "true " : "false ") + (arg.second ? "true" : "false"));
}
void FComSessionTestDriver::Autoupdate_(FComSession*, ClientPerformingAutoupdateArg&)
{
    record("Event:ClientPerformingAutoupdate");
}
void FComSessionTestDriver::Presentator_(FComSession*, RPCSetPresentatorReceivedArg& arg)
{
    record("Event:RPCSetPresentatorReceived " + std::to_string(arg.iPresentatorId));
}
void FComSessionTestDriver::Controller_(FComSession*, RPCSetControllerReceivedArg& arg)
{
    record("Event:RPCSetControllerReceived " + std::to_string(arg.iControllerId));
}
void FComSessionTestDriver::Recording_(FComSession*, bool& state)
{
    record(std::string("Event:ServerRecordStateChanged ") + (state ? "true" : "false"));
}
void FComSessionTestDriver::SlotUpdate_(FComSession*, FComSessionSlotKey& key)
{
    record("Event:SessionSlotUpdate " + std::to_string(key.ClientId()) + "#" + narrow(key.Name().c_str()));
}

void FComSessionTestDriver::onSessionOpened(int sessionId, int maxClients)
{
    // As in the three hooks below, the line is written before the session's own step, so anything
    // that step records comes after it.
    record("Hook:onSessionOpened " + std::to_string(sessionId) + " " + std::to_string(maxClients));
    FComSession::onSessionOpened(sessionId, maxClients);
}
void FComSessionTestDriver::onSessionJoined()
{
    record("Hook:onSessionJoined");
    FComSession::onSessionJoined();
}
void FComSessionTestDriver::onSessionLeft()
{
    record("Hook:onSessionLeft");
    FComSession::onSessionLeft();
}
void FComSessionTestDriver::onSessionClosed()
{
    record("Hook:onSessionClosed");
    FComSession::onSessionClosed();
}
void FComSessionTestDriver::UpdateRequired_(FComSession*, FGStr<wchar_t>& address)
{
    record("Event:SessionUpdateRequired " + narrow(address.c_str()));
}

}  // namespace FSpace::Testing
