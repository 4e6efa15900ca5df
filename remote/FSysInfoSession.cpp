/*
 * Answers who is logged in, at the console or in graphical sessions, from logind over the system
 * bus, with the utmpx login records filling in where logind does not know the user.
 * FLogindSessions fetches and parses the replies and picks from the resulting lists;
 * FOSXSysInfoSession turns a pick into an FSysInfoSession whose id is the session leader's pid in
 * decimal, or "-1" for none. Each logind read opens a bus of its own and closes it again. Shared
 * between threads are the records' cursor and the cache of account names, each under its own
 * mutex.
 */
#include "FSysInfoSession.h"

#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CNSLog.h"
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

// Display managers write the display (":0") into the line or the host field
// of the login's record; no other field marks a graphical login here.
bool graphical(const utmpx& entry)
{
    // The type test keeps out boot records and ended logins, even when one of their fields starts
    // with a colon.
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
    // utmpxname sets the file for the whole process, so it is called under the lock on every walk.
    // When it fails nothing is visited, and callers are left with the result they started from.
    if (::utmpxname(path.c_str()) != 0) {
        return;
    }
    ::setutxent();
    // getutxent hands out static storage that the next call may overwrite, so visit must copy what
    // it keeps. visit must not start another walk either: the mutex is held and is not recursive.
    while (const utmpx* entry = ::getutxent()) {
        if (graphical(*entry) && !visit(*entry)) {
            break;
        }
    }
    ::endutxent();
}

constexpr const char* LogindName = "org.freedesktop.login1";
constexpr const char* LogindSessionInterface = "org.freedesktop.login1.Session";
// A bus that takes the name but never answers holds a lookup this long.
constexpr uint64_t LogindCallMicroseconds = 5000000;

// At most 255 bytes of any text.
constexpr size_t MaxText = 255;

// text must not be null. The cut counts bytes, so it can split a multibyte character at the end.
std::string cut(const char* text)
{
    return std::string(text, strnlen(text, MaxText));
}

// A session property's value through the step that reads it.
template <class Step, class Out>
bool logindProperty(sd_bus* bus, const char* path, const char* property, const char* type, Step step, Out& out)
{
    sd_bus_message* reply = nullptr;
    // step runs only after a successful get, as there is no reply to read otherwise. Strings it
    // reads point into the reply, so it has to copy them before the unref below.
    const bool ok = sd_bus_get_property(bus, LogindName, path, LogindSessionInterface, property, nullptr, &reply,
                                        type) >= 0 &&
                    step(reply, out);
    sd_bus_message_unref(reply);
    return ok;
}

bool logindString(sd_bus* bus, const char* path, const char* property, std::string& out)
{
    return logindProperty(bus, path, property, "s", &FLogindSessions::text, out);
}

// Fills everything but the id, which the callers set. The first six properties are required: the
// first failure skips the rest and leaves the session partly filled, so callers must drop it on
// false.
bool logindSession(sd_bus* bus, const char* path, FLogindSession& session)
{
    bool ok = logindProperty(bus, path, "User", "(uo)", &FLogindSessions::user, session.uid);
    ok = ok && logindString(bus, path, "Name", session.name) && logindString(bus, path, "Class", session.sessionClass) &&
         logindString(bus, path, "Type", session.type) && logindString(bus, path, "Display", session.display) &&
         logindProperty(bus, path, "Leader", "u", &FLogindSessions::leader, session.leader);
    // Service and RemoteHost are optional: when one cannot be read it is left empty and the
    // session still counts.
    if (ok && !logindString(bus, path, "Service", session.service)) {
        session.service.clear();
    }
    if (ok && !logindString(bus, path, "RemoteHost", session.remoteHost)) {
        session.remoteHost.clear();
    }
    return ok;
}

// A leader of 4321 gives "4321"; 0 stands for no leader and gives "-1", the id notFound() uses
// too.
FGStr<wchar_t> leaderId(const FLogindSession& session)
{
    return session.leader == 0 ? FGStr<wchar_t>(L"-1") : decimal(static_cast<pid_t>(session.leader));
}

FSysInfoSession fromLogind(const FLogindSession& session)
{
    // The display, such as ":0", goes into the host argument, where the login records' ut_host
    // goes as well.
    FSysInfoSession found(leaderId(session).c_str(), widen(session.display).c_str(), L"", 0, false);
    found.addProperty(L"WTSUserName", widen(session.name).c_str());
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// FLogindSessions

bool FLogindSessions::read(std::vector<FLogindSession>& sessions, std::string& seat0Active)
{
    // Both outputs are emptied first, so a failed read leaves nothing of an earlier one.
    sessions.clear();
    seat0Active.clear();
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return false;
    }
    // The limit holds for each call, not for the whole read: the list, up to eight properties per
    // session and the active session are separate calls, so a stalled bus can hold the caller for
    // longer than one limit.
    sd_bus_set_method_call_timeout(bus, LogindCallMicroseconds);
    sd_bus_message* reply = nullptr;
    std::vector<std::pair<std::string, std::string>> listed;
    bool ok = sd_bus_call_method(bus, LogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "ListSessions", nullptr, &reply, "") >= 0 &&
              FLogindSessions::listed(reply, listed);
    // listed has its own copies of the ids and paths, so this reply can go before the sessions are
    // read.
    sd_bus_message_unref(reply);
    if (ok) {
        for (const auto& entry : listed) {
            FLogindSession session;
            session.id = entry.first;
            // A session that ends between the list and its read is left out.
            if (logindSession(bus, entry.second.c_str(), session)) {
                sessions.push_back(std::move(session));
            }
        }
        reply = nullptr;
        // A failure here does not fail the read: seat0Active stays empty, and consoleUser then
        // finds nobody at the console.
        if (sd_bus_get_property(bus, LogindName, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                "ActiveSession", nullptr, &reply, "(so)") >= 0) {
            seat0Active = FLogindSessions::activeSession(reply);
        }
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return ok;
}

bool FLogindSessions::readOfProcess(uint32_t pid, FLogindSession& session)
{
    session = FLogindSession();
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return false;
    }
    sd_bus_set_method_call_timeout(bus, LogindCallMicroseconds);
    // path will point into reply, so the reply is released only after the path has been copied and
    // used.
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    bool ok = sd_bus_call_method(bus, LogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "GetSessionByPID", nullptr, &reply, "u", pid) >= 0 &&
              sd_bus_message_read(reply, "o", &path) >= 0;
    if (ok) {
        const std::string objectPath(path);
        ok = logindSession(bus, objectPath.c_str(), session);
        if (ok) {
            session.id = FLogindSessions::idOfPath(objectPath);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return ok;
}

bool FLogindSessions::listed(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& sessions)
{
    // The reply is an array of id, user id, user name, seat and object path. Reading stops at the
    // end of the array, at a malformed entry or at MaxSessions; the entries read until then are
    // kept and the result is still true.
    if (sd_bus_message_enter_container(reply, 'a', "(susso)") < 0) {
        return false;
    }
    const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    uint32_t uid = 0;
    while (sessions.size() < MaxSessions && sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path) > 0) {
        // The path is not cut, because it is the address the session's properties are then read
        // from.
        sessions.emplace_back(cut(id), path);
    }
    return true;
}

std::string FLogindSessions::activeSession(sd_bus_message* reply)
{
    const char* active = nullptr;
    const char* activePath = nullptr;
    // Cut just as listed cuts its ids, so that a long id still compares equal to its list entry.
    // An unreadable reply counts as no active session.
    return sd_bus_message_read(reply, "(so)", &active, &activePath) >= 0 ? cut(active) : std::string();
}

bool FLogindSessions::user(sd_bus_message* value, uint32_t& uid)
{
    const char* userPath = nullptr;
    // Only the user id is kept; the object path is read because the value's signature contains it.
    return sd_bus_message_read(value, "(uo)", &uid, &userPath) >= 0;
}

bool FLogindSessions::text(sd_bus_message* value, std::string& out)
{
    const char* text = nullptr;
    // out is written only after a successful read.
    if (sd_bus_message_read_basic(value, 's', &text) < 0) {
        return false;
    }
    out = cut(text);
    return true;
}

bool FLogindSessions::leader(sd_bus_message* value, uint32_t& pid)
{
    return sd_bus_message_read_basic(value, 'u', &pid) >= 0;
}

std::string FLogindSessions::idOfPath(const std::string& path)
{
    // logind escapes nothing in the ids it makes.
    return path.substr(path.rfind('/') + 1);
}

std::string FLogindSessions::consoleUser(const std::vector<FLogindSession>& sessions, const std::string& active,
                                         int& uid)
{
    // uid stays -1 unless a user's session is found, so the greeter and an empty console both
    // report -1.
    uid = -1;
    for (const FLogindSession& session : sessions) {
        // With no active session nothing may match, not even a session whose own id is empty.
        if (active.empty() || session.id != active) {
            continue;
        }
        // The greeter's account is not reported: "loginwindow" stands for it, a name
        // getLoginSessionForUser answers with notFound().
        if (session.sessionClass == "greeter") {
            return "loginwindow";
        }
        uid = static_cast<int>(session.uid);
        return session.name;
    }
    return std::string();
}

// Picks the user's active graphical session, else the first graphical one in the list: with
// graphical sessions 3 and 5, active "5" gives 5 and active "7" gives 3. listed becomes true for a
// session of any type, so on null the caller can tell a user with text logins only from one logind
// does not list. The result points into sessions and is valid only while that vector is unchanged.
const FLogindSession* FLogindSessions::sessionOfUser(const std::vector<FLogindSession>& sessions,
                                                     const std::string& active, const char* userName, bool& listed)
{
    const FLogindSession* first = nullptr;
    listed = false;
    for (const FLogindSession& session : sessions) {
        if (session.name != userName) {
            continue;
        }
        listed = true;
        if (!session.graphical()) {
            continue;
        }
        if (session.id == active) {
            return &session;
        }
        if (first == nullptr) {
            first = &session;
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// FSysInfoSession

FSysInfoSession::FSysInfoSession(const wchar_t* id, const wchar_t* host, const wchar_t* third, int type, bool console)
    : m_id(id), m_host(host), m_third(third), m_type(type), m_console(console)
{
}

FGStr<wchar_t> FSysInfoSession::getProperty(const wchar_t* name) const
{
    // The first pair with the key wins. A missing property and an empty value look the same to the
    // caller.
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

// The argument is ignored.
FList<FSysInfoSession> FSysInfoSession::getSessions(const wchar_t*) { return FOSXSysInfoSession::getSessions(); }

FRef<FSysInfoSession> FSysInfoSession::getConsoleLoginSession()
{
    // Three outcomes: a null reference when logind cannot be read, the "-1" record without a user
    // name when nobody is at the console, and otherwise a record that names the console user.
    FGStr<wchar_t> name;
    int uid = -1;
    if (!FOSXSysInfoSession::getConsoleUser(name, uid)) {
        CNSLog("getConsoleLoginSession: SCDynamicStoreCreate failed");
        return FRef<FSysInfoSession>();
    }
    if (name.isEmpty()) {
        CNSLog("getConsoleLoginSession: No console user!");
        return FRef<FSysInfoSession>(new FSysInfoSession(FOSXSysInfoSession::notFound()));
    }
    std::string user;
    for (long i = 0; i < name.length(); ++i) {
        // Keeps the low byte of each wide character.
        user.push_back(static_cast<char>(name.c_str()[i]));
    }
    CNSLog("getConsoleLoginSession: console user: %s", user.c_str());
    FRef<FSysInfoSession> session(new FSysInfoSession(FOSXSysInfoSession::getLoginSessionForUser(user.c_str())));
    // The "-1" record too (a greeter's "loginwindow", a user whose graphical
    // session is not found) names the console user: the service checks the
    // console's agent and pipe peers against this name.
    session->addProperty(L"WTSUserName", name.c_str());
    return session;
}

// ---------------------------------------------------------------------------
// FOSXSysInfoSession

FGStr<char> FOSXSysInfoSession::recordsPath()
{
    return FSysRoot::path("/var/run/utmp");
}

FSysInfoSession FOSXSysInfoSession::notFound()
{
    // The console flag is true on this record, while the records built here from a session or a
    // login record pass false.
    return FSysInfoSession(L"-1", L"", L"", 0, true);
}

bool FOSXSysInfoSession::getConsoleUser(FGStr<wchar_t>& name, int& uid)
{
    // False means that logind could not be read; an empty console is true with an empty name and
    // uid -1. Both outputs are reset first, so they hold no old values on failure.
    name = FGStr<wchar_t>();
    uid = -1;
    std::vector<FLogindSession> sessions;
    std::string active;
    if (!FLogindSessions::read(sessions, active)) {
        return false;
    }
    name = widen(FLogindSessions::consoleUser(sessions, active, uid));
    return true;
}

FSysInfoSession FOSXSysInfoSession::getLoginSessionForUser(const char* userName)
{
    if (userName == nullptr || std::strcmp(userName, "loginwindow") == 0) {
        return notFound();
    }
    std::vector<FLogindSession> sessions;
    std::string active;
    if (FLogindSessions::read(sessions, active)) {
        bool listed = false;
        if (const FLogindSession* found = FLogindSessions::sessionOfUser(sessions, active, userName, listed)) {
            return fromLogind(*found);
        }
        // logind knows this user but has no graphical session for them, and its word is final: the
        // login records are read only for a user it does not list, or when it cannot be read.
        if (listed) {
            return notFound();
        }
    }
    FSysInfoSession found = notFound();
    // The first graphical record with the name wins; returning false ends the walk there. Without
    // one, found stays the "-1" record.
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

FList<FSysInfoSession> FOSXSysInfoSession::getSessions()
{
    FList<FSysInfoSession> list;
    // Adds one session to the list. For a logind session host is the remote host, for a login
    // record it is ut_host, so a local login may show an empty host from the one and ":0" from the
    // other.
    const auto listed = [&](const std::string& user, pid_t pid, const std::string& host, int type) {
        FSysInfoSession session(decimal(pid).c_str(), widen(host).c_str(), L"", type, false);
        session.addProperty(L"WTSUserName", widen(user).c_str());
        CNSDbgLog("Login session: user:%s, pid:%d, host: %s, type: %d\n", user.c_str(), static_cast<int>(pid),
                  host.c_str(), type);
        list.add(std::move(session));
    };
    std::vector<FLogindSession> sessions;
    std::string active;
    std::set<std::string> known;
    if (FLogindSessions::read(sessions, active)) {
        for (const FLogindSession& session : sessions) {
            // Noted before the filter below, so a user with only a text session is known too and
            // gets no entry from the login records.
            known.insert(session.name);
            // A session without a leader has no process to name it by.
            if (session.sessionClass == "user" && session.graphical() && session.leader != 0) {
                listed(session.name, static_cast<pid_t>(session.leader), session.remoteHost, USER_PROCESS);
            }
        }
    }
    walkGraphical([&](const utmpx& entry) {
        // The list may already hold logind's sessions, so the cap counts both sources together.
        if (static_cast<size_t>(list.getCount()) >= FLogindSessions::MaxSessions) {
            return false;
        }
        const std::string user = field(entry.ut_user);
        // known is not extended here, so a user logind does not list appears once for each
        // graphical record.
        if (known.count(user) == 0) {
            listed(user, entry.ut_pid, field(entry.ut_host), entry.ut_type);
        }
        return true;
    });
    return list;
}

std::vector<FGStr<wchar_t>> FOSXSysInfoSession::getLoginSessionIdsForUser(const char* userName)
{
    std::vector<FGStr<wchar_t>> ids;
    if (userName == nullptr) {
        return ids;
    }
    std::vector<FLogindSession> sessions;
    std::string active;
    if (FLogindSessions::read(sessions, active)) {
        for (const FLogindSession& session : sessions) {
            if (session.name == userName) {
                // Text sessions count here as well, unlike in getLoginSessionForUser, and a
                // session without a leader adds "-1".
                ids.push_back(leaderId(session));
            }
        }
        // The records are asked only when logind gave no id for the user, so the two sources never
        // mix in one answer.
        if (!ids.empty()) {
            return ids;
        }
    }
    walkGraphical([&](const utmpx& entry) {
        if (field(entry.ut_user) == userName) {
            ids.push_back(decimal(entry.ut_pid));
        }
        // Ends the walk once MaxSessions ids are collected.
        return ids.size() < FLogindSessions::MaxSessions;
    });
    return ids;
}

FRef<FSysInfoSession> FOSXSysInfoSession::getLastLoginSession()
{
    FRef<FSysInfoSession> result;
    // Starting from zero, a record without a time is never chosen, and the result stays null if no
    // record has one.
    long long bestSeconds = 0;
    long long bestMicros = 0;
    walkGraphical([&](const utmpx& entry) {
        const long long seconds = entry.ut_tv.tv_sec;
        const long long micros = entry.ut_tv.tv_usec;
        // Seconds decide and microseconds break a tie: after 100 s and 500 µs, a record at 100 s
        // and 700 µs replaces it, while one at 99 s and 900 µs does not. Of two equal times the
        // earlier record stays.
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
        // getpwuid_r returns 0 with a null result when the id has no account, so both are checked.
        // An entry too large for the buffer fails as well, and the caller gets "-1" with no user
        // name.
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
            return notFound();
        }
        // At most 255 bytes of the name.
        name.assign(found->pw_name, strnlen(found->pw_name, 255));
        if (!name.empty()) {
            std::lock_guard<std::mutex> guard(g_namesLock);
            // The account lookup ran without the lock, so another thread may have stored the name
            // meanwhile; emplace then leaves that entry as it is.
            g_names.emplace(uid, name);
        }
    }
    // A user manager's processes (the agent's unit) belong to no session:
    // their user's sessions decide then.
    FLogindSession mine;
    // The process's own session is taken whatever its type, so a text login gives its leader's
    // pid; only the fallback by name looks for a graphical one.
    FSysInfoSession own = FLogindSessions::readOfProcess(static_cast<uint32_t>(::getpid()), mine)
                              ? fromLogind(mine)
                              : getLoginSessionForUser(name.c_str());
    // Without a login session the process still runs as its account, which
    // the service checks every agent request against.
    if (own.getProperty(L"WTSUserName").isEmpty()) {
        own.addProperty(L"WTSUserName", widen(name).c_str());
    }
    return own;
}

}  // namespace FSpace
