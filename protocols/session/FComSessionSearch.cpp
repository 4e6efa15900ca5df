// What the session does with the finder's results: the server list, the
// server challenge and its failed attempts, the URL check, and the session's
// accessors of the two server lists.

#include <string>

#include "FComSession.h"

namespace FSpace {

namespace {

// Both the finder's failures and those of the URL check are recorded under this operation; the
// text that follows it tells them apart.
constexpr int SearchErrorOperation = 0x10000;

// Keeps the low eight bits of each character, so U+00E9 becomes the byte 0xE9 but U+20AC becomes
// 0xAC. The loss is accepted because the result goes only into log lines and the last error. Null
// gives an empty string.
std::string narrowedSearch(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text & 0xFF));
    }
    return out;
}

}  // namespace

void FComSession::onServerAuthRequired(bool& cancel)
{
    logSession("Server challenge - Auth required");
    ServerAuthRequired.raise(this, cancel);
}

// The state update comes first, so the connection-change hook and then the event handlers run
// after it.
void FComSession::onServerListRetrieved()
{
    updateState(StateSearching, StateConnecting);
    onSessionConnectionChange(ConnectionServerListRetrieved, 0, nullptr);
    bool arg = false;
    ServerListRetrieved.raise(this, arg);
}

// Records the failure without a state update or an event of its own. Null texts become empty
// strings before they are passed on.
void FComSession::onServerListFailure(int code, const char* source, const char* description)
{
    setLastError(SearchErrorOperation, "FComSessionFinder", source != nullptr ? source : "", code,
                 description != nullptr ? description : "");
}

// Without a list there is nothing to connect to: the search is given up and reported as a fatal
// error, again after the state update.
void FComSession::onServerListMissing()
{
    updateState(StateSearching, StateIdle);
    onFatalError();
}

void FComSession::onFatalError()
{
    onSessionConnectionChange(ConnectionFatalError, -1, nullptr);
}

// Each failed attempt leaves a log line and an entry in the challenged-servers list. Detail
// "host1", code 111 and source "connect" give the entry "host1: 111 (connect)".
void FComSession::onServerChallengeError(int code, const wchar_t* detail, const char* source)
{
    const std::string src = source != nullptr ? source : "";
    const std::string message =
        "Connect attempt to '" + narrowedSearch(detail) + "' failed due to [" + std::to_string(code) + "] in [" + src + "]";
    logSession("Server challenge:", message.c_str());

    std::wstring line = detail != nullptr ? detail : L"";
    line += L": " + std::to_wstring(code) + L" (";
    for (char c : src) {
        // The step through unsigned char matters where char is signed: the byte 0xE9 would
        // otherwise widen to a negative value instead of 0xE9.
        line.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    line += L")";
    const FGStr<wchar_t> text(line.c_str());
    // The text is complete before the lock is taken, so the lock covers only the insertion.
    Guard guard(*this);
    m_lstChallengedServers.add(text);
}

void FComSession::onServerChallengeFinished(bool failed, const wchar_t* server)
{
    logSession("Server-challenge-winner is: ", narrowedSearch(server).c_str());
    ServerChallengedArg arg;
    arg.m_bFailed = failed;
    arg.m_strServer = FGStr<wchar_t>(server);
    {
        // Handlers get the errors gathered so far as a copy taken under the lock, and they run
        // after this guard is gone.
        Guard guard(*this);
        arg.m_lstErrors = m_lstChallengedServers;
    }
    ServerChallenged.raise(this, arg);
    // The connection is begun only after the handlers have heard the outcome, and a failed
    // challenge begins none.
    if (!failed) {
        m_refPackager->connect(server);
    }
}

// Turns the finding into an ordinary failed join, so a caller waiting for the join's result hears
// of it there.
void FComSession::onServerChallengeInvalid(int sessionNumber)
{
    const std::wstring text = L"Invalid Session ID: " + std::to_wstring(sessionNumber);
    onSessionOperationResult(OperationJoin, -2, text.c_str());
}

void FComSession::onURLCheckFailed(FComSearch::SearchWarningArg& warning)
{
    // The error is recorded before the event, so a handler that receives false can already look it
    // up.
    setLastError(SearchErrorOperation, "URL Check", narrowedSearch(warning.source.c_str()).c_str(), warning.code,
                 narrowedSearch(warning.description.c_str()).c_str());
    bool arg = false;
    URLChecked.raise(this, arg);
}

void FComSession::onURLCheckSucceeded()
{
    bool arg = true;
    URLChecked.raise(this, arg);
}

FList<FGStr<wchar_t>> FComSession::ChallengedServers() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_lstChallengedServers;
}

// The finder reads its lists under its own lock; the session lock comes
// first, as everywhere.
void FComSession::UpdateServerList(const wchar_t* text)
{
    Guard guard(*this);
    FLockGuard<FThreadLock_T<pthread_mutex_t>> finder(finderLock());
    m_strUpdateServerList.assign(FStrToken<wchar_t>(text != nullptr ? text : L""));
}

FGStr<wchar_t> FComSession::UpdateServerList() const
{
    FComSession& self = const_cast<FComSession&>(*this);
    Guard guard(self);
    FLockGuard<FThreadLock_T<pthread_mutex_t>> finder(self.finderLock());
    return FGStr<wchar_t>(FStrToken<wchar_t>(m_strUpdateServerList));
}

void FComSession::ServerList(const wchar_t* text)
{
    // Decoding happens before either lock is taken; under the locks the ranges are only replaced,
    // as a whole.
    FList<ServerRange> decoded = decodeServerList(text);
    Guard guard(*this);
    FLockGuard<FThreadLock_T<pthread_mutex_t>> finder(finderLock());
    m_serverRanges = decoded;
}

// The text is built anew from the stored ranges, so it need not match character for character what
// was set.
FGStr<wchar_t> FComSession::ServerList() const
{
    FComSession& self = const_cast<FComSession&>(*this);
    Guard guard(self);
    FLockGuard<FThreadLock_T<pthread_mutex_t>> finder(self.finderLock());
    return encodeServerList(m_serverRanges);
}

}  // namespace FSpace
