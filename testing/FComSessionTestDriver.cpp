#include "FComSessionTestDriver.h"

#include <chrono>

namespace FSpace::Testing {

namespace {

std::string narrow(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text & 0xFF));
    }
    return out;
}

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
    RedirectReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, RedirectReceivedArg>(
        this, &FComSessionTestDriver::Redirect_));
    EchoReplyReceived.add(new FEventDelegate<FComSessionTestDriver, FComSession, EchoReplyReceivedArg>(
        this, &FComSessionTestDriver::Echo_));
    startSessionThreads();
}

// No thread may call an override of a half-destroyed driver.
FComSessionTestDriver::~FComSessionTestDriver()
{
    stopSessionThreads();
}

void FComSessionTestDriver::record(const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(text);
    }
    m_changed.notify_all();
}

std::vector<std::string> FComSessionTestDriver::records() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
}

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

void FComSessionTestDriver::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
}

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
void FComSessionTestDriver::try2senddata() { record("Hook:try2senddata"); }

void FComSessionTestDriver::onServerAuthRequired(bool&) { record("Call:onServerAuthRequired"); }
void FComSessionTestDriver::onServerListRetrieved() { record("Call:onServerListRetrieved"); }
void FComSessionTestDriver::onServerListFailure(int code, const char*, const char*)
{
    record("Call:onServerListFailure " + std::to_string(code));
}
void FComSessionTestDriver::onServerListMissing() { record("Call:onServerListMissing"); }
void FComSessionTestDriver::onServerChallengeError(int code, const wchar_t*, const char*)
{
    record("Call:onServerChallengeError " + std::to_string(code));
}
void FComSessionTestDriver::onServerChallengeFinished(bool failed, const wchar_t* text)
{
    record(std::string("Call:onServerChallengeFinished ") + (failed ? "true " : "false ") + narrow(text));
}
void FComSessionTestDriver::onServerChallengeInvalid(int number)
{
    record("Call:onServerChallengeInvalid " + std::to_string(number));
}
void FComSessionTestDriver::onURLCheckFailed(FComSearch::SearchWarningArg&) { record("Call:onURLCheckFailed"); }
void FComSessionTestDriver::onURLCheckSucceeded() { record("Call:onURLCheckSucceeded"); }

void FComSessionTestDriver::onPackagerConnecting(IFComPackager*) { record("Call:onPackagerConnecting"); }
void FComSessionTestDriver::onPackagerConnectionOpen(IFComPackager*) { record("Call:onPackagerConnectionOpen"); }
void FComSessionTestDriver::onPackagerConnected(IFComPackager*) { record("Call:onPackagerConnected"); }
void FComSessionTestDriver::onPackagerConnectFailed(IFComPackager*, unsigned int error)
{
    record("Call:onPackagerConnectFailed " + std::to_string(error));
}
void FComSessionTestDriver::onPackagerConnectionFailure(IFComPackager*, unsigned int error)
{
    record("Call:onPackagerConnectionFailure " + std::to_string(error));
}
void FComSessionTestDriver::onPackagerDisconnecting(IFComPackager*) { record("Call:onPackagerDisconnecting"); }
void FComSessionTestDriver::onPackagerDisconnected(IFComPackager*, bool failure)
{
    record(std::string("Call:onPackagerDisconnected ") + (failure ? "true" : "false"));
}
void FComSessionTestDriver::onPackagerReconnecting(IFComPackager*) { record("Call:onPackagerReconnecting"); }
void FComSessionTestDriver::onPackagerReconnected(IFComPackager*) { record("Call:onPackagerReconnected"); }
void FComSessionTestDriver::onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty key, bool&)
{
    record("Call:onPackagerRequiresInfo " + std::to_string(static_cast<int>(key)));
}
void FComSessionTestDriver::onPackageSent(IFComPackager*, int id) { record("Call:onPackageSent " + std::to_string(id)); }
void FComSessionTestDriver::onTransporterSent(IFComPackager*) { record("Call:onTransporterSent"); }
void FComSessionTestDriver::onFastPackageReceived(IFComPackager*, FComFastPackage*)
{
    record("Call:onFastPackageReceived");
}
void FComSessionTestDriver::onFastPackageSent(IFComPackager*, FComFastPackage*) { record("Call:onFastPackageSent"); }

void FComSessionTestDriver::StateChange_(FComSession*, StateType& state)
{
    record("Event:StateChange " + std::to_string(static_cast<int>(state)));
}
void FComSessionTestDriver::ConnectionChange_(FComSession*, ConnectionChangeArg& arg)
{
    record("Event:ConnectionChange " + std::to_string(static_cast<int>(arg.connection)) + " " +
           std::to_string(arg.value) + " " + narrow(arg.text.c_str()));
}
void FComSessionTestDriver::OperationResult_(FComSession*, OperationResultArg& arg)
{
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
    if (onEchoReply) {
        onEchoReply();
    }
    record("Event:EchoReplyReceived " + std::to_string(arg.iEchoId));
}

}  // namespace FSpace::Testing
