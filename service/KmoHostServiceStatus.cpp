// The Status reply to GetStatus: paused, online or offline, the server, the
// last error, the version, the running clients and the registration name.

#include <deque>
#include <string>

#include "KRSCtrl.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// The same text stands in updateServiceState as the client version; a new version has to be
// entered in both places.
constexpr const char* StatusVersion = "3.20.0062";

// Signed decimal, without the formatted-output machinery a reply of many
// records would otherwise spend its time in.
void appendDecimal(std::wstring& out, int value)
{
    // Room for the ten digits of a 32-bit number; the sign is written straight to out.
    wchar_t digits[12];
    int count = 0;
    // The wider type lets the lowest int be negated, which would overflow in int itself.
    long long rest = value;
    const bool negative = rest < 0;
    if (negative) {
        rest = -rest;
    }
    // Runs at least once, so 0 gives "0". The digits come out last first: 42 is stored as 2, 4,
    // and the loop at the end writes them in reverse.
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative) {
        out.push_back(L'-');
    }
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

}  // namespace

void KmoHostService::setStatusFacts(const FGStr<wchar_t>& server, const FGStr<wchar_t>& lastError,
                                    const FGStr<wchar_t>& registrationName)
{
    // All three texts change under one lock, so a status reply cannot pair the new server with the
    // old error.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_strCurrentServer = server;
    m_strLastError = lastError;
    m_strRegistrationName = registrationName;
}

int KmoHostService::sendStatus(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData)
{
    return sendStatusFor(messenger, target, requestData, std::nullopt);
}

// Collects the fixed attributes, adds the client and registration values, writes all as one Status
// element and returns what the messenger's send returns. Every converted text goes into texts
// first, because attributes keeps just the pointer.
int KmoHostService::sendStatusFor(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData,
                                  const std::optional<FGStr<wchar_t>>& onlyUser)
{
    // The attribute map holds pointers: the texts stay here, and a deque
    // never moves what it holds.
    std::deque<std::string> texts;
    KRSAttributes attributes;
    {
        // The lock covers the reading of the members and ends before the values are gathered,
        // since addStatusValuesFor takes it for itself.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // Paused outranks the connection: a paused service reports "paused" even with a server
        // set. Otherwise a server name that is not empty means "online".
        const char* value = m_bPaused ? "paused" : (!m_strCurrentServer.isEmpty() ? "online" : "offline");
        texts.push_back(narrowBytes(requestData));
        attributes.add(KRSCtrl::Attr_RequestData, texts.back().c_str());
        attributes.add(KRSCtrl::Attr_Value, value);
        texts.push_back(narrowBytes(m_strCurrentServer));
        attributes.add(KRSCtrl::Attr_Server, texts.back().c_str());
        texts.push_back(narrowBytes(m_strLastError));
        attributes.add(KRSCtrl::Attr_LastError, texts.back().c_str());
    }
    attributes.add(KRSCtrl::Attr_Version, StatusVersion);
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> values;
    // The hook unless the reply is for another account, which sees only
    // its own clients.
    if (onlyUser) {
        addStatusValuesFor(values, onlyUser);
    } else {
        addStatusValues(values);
    }
    for (const auto& pair : values) {
        texts.push_back(narrowBytes(pair.key));
        // This pointer is taken before the next text is pushed and is used after it, which works
        // only because a deque leaves its elements in place. A vector could move them and leave
        // the key dangling.
        const char* key = texts.back().c_str();
        texts.push_back(narrowBytes(pair.value));
        attributes.add(key, texts.back().c_str());
    }
    FMStr<char> out;
    KRSWriteOpenClose(out, KRSCtrl::Tag_Status, attributes);
    long written = 0;
    return messenger.send(target, reinterpret_cast<const unsigned char*>(out.c_str()), out.length(), written);
}

void KmoHostService::addStatusValues(FMap<FGStr<wchar_t>, FGStr<wchar_t>>& values)
{
    // No user given means no filter: clients of all accounts are listed.
    addStatusValuesFor(values, std::nullopt);
}

// Adds two values: the list of running clients and the registration name. The list reads like
// "1:user1,-1:user2", a session number and a name for each client, and is added even when it is
// empty.
void KmoHostService::addStatusValuesFor(FMap<FGStr<wchar_t>, FGStr<wchar_t>>& values,
                                        const std::optional<FGStr<wchar_t>>& onlyUser)
{
    // Fetched before the lock is taken below. The list holds references, so the records stay alive
    // while they are read, even if a client ends meanwhile.
    const FList<FRef<SubProcess>> running = getRunningSubprocesses();
    std::wstring sessions;
    FLockGuard<FThreadLock_T<pthread_mutex_t>> recordsGuard(*this);
    for (const FRef<SubProcess>& process : running) {
        if (process->m_type == SubProcess::ExecutedProgram) {
            continue;
        }
        // An empty user name matches no client at all, so it cannot pick up records whose name is
        // empty too.
        if (onlyUser && (onlyUser->isEmpty() || !(process->m_name == *onlyUser))) {
            continue;
        }
        if (!sessions.empty()) {
            sessions.push_back(L',');
        }
        appendDecimal(sessions, process->m_session);
        // The record keeps the replaced name.
        for (wchar_t* p = process->m_name.str(); p != nullptr && *p != 0; ++p) {
            // The comma separates the entries of the list, so one inside a name would split that
            // entry in two.
            if (*p == L',') {
                *p = L'#';
            }
        }
        sessions.push_back(L':');
        // A null name is written as an empty one; the entry then ends with its colon.
        sessions.append(process->m_name.c_str() != nullptr ? process->m_name.c_str() : L"");
    }
    const FGStr<wchar_t> name = m_strRegistrationName;
    values.add(widenBytes(KRSCtrl::Attr_SubProcessSessions), FGStr<wchar_t>(sessions.c_str()));
    values.add(widenBytes(KRSCtrl::Attr_RemoteRegistrationName), name);
}

}  // namespace FSpace
