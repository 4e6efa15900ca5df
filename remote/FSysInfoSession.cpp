#include "FSysInfoSession.h"

#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FSysRoot.h"

namespace FSpace {

namespace {

// The records' cursor is process-wide: a registration on the main thread
// must not interleave with a status read on a pipe's thread.
std::mutex g_walkLock;

// Account names by user id, as found by getOwnSession.
std::mutex g_namesLock;
std::map<uid_t, std::string> g_names;

// A record field to its size: it need not end with a NUL.
template <size_t N>
std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

FGStr<wchar_t> widen(const std::string& text)
{
    FGStr<wchar_t> out;
    out.appendValueOf(text.c_str());
    return out;
}

bool graphical(const utmpx& entry)
{
    return entry.ut_type == USER_PROCESS && (entry.ut_line[0] == ':' || entry.ut_host[0] == ':');
}

FGStr<wchar_t> decimal(pid_t pid)
{
    FGStr<wchar_t> out;
    out.appendValueOf(static_cast<long long>(pid));
    return out;
}

// Calls visit for each graphical record until it returns false.
template <class Visit>
void walkGraphical(Visit visit)
{
    const FGStr<char> path = FOSXSysInfoSession::recordsPath();
    std::lock_guard<std::mutex> guard(g_walkLock);
    if (::utmpxname(path.c_str()) != 0) {
        return;
    }
    ::setutxent();
    while (const utmpx* entry = ::getutxent()) {
        if (graphical(*entry) && !visit(*entry)) {
            break;
        }
    }
    ::endutxent();
}

}  // namespace

// ---------------------------------------------------------------------------
// FSysInfoSession

FSysInfoSession::FSysInfoSession(const wchar_t* id, const wchar_t* host, const wchar_t* third, int type, bool console)
    : m_id(id), m_host(host), m_third(third), m_type(type), m_console(console)
{
}

FGStr<wchar_t> FSysInfoSession::getProperty(const wchar_t* name) const
{
    for (const auto& pair : m_properties) {
        if (pair.key == name) {
            return pair.value;
        }
    }
    return FGStr<wchar_t>();
}

void FSysInfoSession::addProperty(const wchar_t* name, const wchar_t* value)
{
    m_properties.add(FGStr<wchar_t>(name), FGStr<wchar_t>(value));
}

FRef<FSysInfoSession> FSysInfoSession::getLastLoginSession()
{
    return FOSXSysInfoSession::getLastLoginSession();
}

// ---------------------------------------------------------------------------
// FOSXSysInfoSession

FGStr<char> FOSXSysInfoSession::recordsPath()
{
    return FSysRoot::path("/var/run/utmp");
}

FSysInfoSession FOSXSysInfoSession::notFound()
{
    return FSysInfoSession(L"-1", L"", L"", 0, true);
}

FSysInfoSession FOSXSysInfoSession::getLoginSessionForUser(const char* userName)
{
    if (userName == nullptr || std::strcmp(userName, "loginwindow") == 0) {
        return notFound();
    }
    FSysInfoSession found = notFound();
    walkGraphical([&](const utmpx& entry) {
        const std::string user = field(entry.ut_user);
        if (user != userName) {
            return true;
        }
        found = FSysInfoSession(decimal(entry.ut_pid).c_str(), widen(field(entry.ut_host)).c_str(), L"", 0, false);
        found.addProperty(L"WTSUserName", widen(user).c_str());
        return false;
    });
    return found;
}

FRef<FSysInfoSession> FOSXSysInfoSession::getLastLoginSession()
{
    FRef<FSysInfoSession> result;
    long long bestSeconds = 0;
    long long bestMicros = 0;
    walkGraphical([&](const utmpx& entry) {
        const long long seconds = entry.ut_tv.tv_sec;
        const long long micros = entry.ut_tv.tv_usec;
        if (seconds > bestSeconds || (seconds == bestSeconds && micros > bestMicros)) {
            result = FRef<FSysInfoSession>(new FSysInfoSession(decimal(entry.ut_pid).c_str(),
                                                               widen(field(entry.ut_host)).c_str(), L"",
                                                               entry.ut_type, false));
            result->addProperty(L"WTSUserName", widen(field(entry.ut_user)).c_str());
            bestSeconds = seconds;
            bestMicros = micros;
        }
        return true;
    });
    return result;
}

FSysInfoSession FOSXSysInfoSession::getOwnSession()
{
    const uid_t uid = ::geteuid();
    std::string name;
    {
        // Every status answer asks for the own session; the account name of
        // a user id does not change under a running process, so the account
        // database is read once per id instead of on each answer.
        std::lock_guard<std::mutex> guard(g_namesLock);
        const auto known = g_names.find(uid);
        if (known != g_names.end()) {
            name = known->second;
        }
    }
    if (name.empty()) {
        passwd entry;
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
            return notFound();
        }
        // At most 255 bytes of the name.
        name.assign(found->pw_name, strnlen(found->pw_name, 255));
        if (!name.empty()) {
            std::lock_guard<std::mutex> guard(g_namesLock);
            g_names.emplace(uid, name);
        }
    }
    return getLoginSessionForUser(name.c_str());
}

}  // namespace FSpace
