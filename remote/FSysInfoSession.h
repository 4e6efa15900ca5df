#pragma once

// Login sessions from the system's login records. A session is named by the
// process id of its login process in decimal; one that cannot be found is
// "-1".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"

struct sd_bus_message;

namespace FSpace {

class FSysInfoSession {
public:
    FSysInfoSession(const wchar_t* id, const wchar_t* host, const wchar_t* third, int type, bool console);
    FSysInfoSession(const FSysInfoSession& other) = default;
    FSysInfoSession& operator=(const FSysInfoSession& other) = default;
    ~FSysInfoSession() = default;

    FGStr<wchar_t> Id() const { return m_id; }
    FGStr<wchar_t> Host() const { return m_host; }
    int Type() const { return m_type; }
    bool IsConsole() const { return m_console; }

    // Empty when missing; names compare exactly.
    FGStr<wchar_t> getProperty(const wchar_t* name) const;
    // Replaces the value of an existing name, else appends the pair.
    void addProperty(const wchar_t* name, const wchar_t* value);

    // A copy of the whole property map.
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> getProperties() const { return m_properties; }

    static FRef<FSysInfoSession> getLastLoginSession();
    // Every graphical login session (FOSXSysInfoSession::getSessions); the
    // user is not looked at.
    static FList<FSysInfoSession> getSessions(const wchar_t* user);
    // The login session of the user at the console, its user name as the
    // "WTSUserName" property; an empty reference when no system bus answers.
    static FRef<FSysInfoSession> getConsoleLoginSession();

private:
    FGStr<wchar_t> m_id;
    FGStr<wchar_t> m_host;
    FGStr<wchar_t> m_third;
    int m_type = 0;
    bool m_console = false;
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> m_properties;
};

// One login session as logind lists it.
struct FLogindSession {
    std::string id;
    std::string name;
    uint32_t uid = 0;
    std::string sessionClass;
    std::string type;
    std::string display;
    uint32_t leader = 0;
    std::string service;  // the PAM service; empty when logind names none
    std::string remoteHost;  // empty for a local session

    // An X11 or Wayland session, or one with a display.
    bool graphical() const { return type == "x11" || type == "wayland" || !display.empty(); }
};

// logind's sessions over the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// system's), each call on a connection of its own.
class FLogindSessions {
public:
    // Sessions beyond this many are not read.
    static constexpr size_t MaxSessions = 256;

    // False when no bus or no logind answers.
    static bool read(std::vector<FLogindSession>& sessions, std::string& seat0Active);
    // The session that holds the process (GetSessionByPID); false when none
    // does or no logind answers.
    static bool readOfProcess(uint32_t pid, FLogindSession& session);

    // What logind's replies say, each read at the reply's current place (a
    // property's value once its variant is entered); false, or empty, when
    // the reply holds something else. Texts are cut to 255 bytes.
    // ListSessions: (id, object path) of at most MaxSessions sessions.
    static bool listed(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& sessions);
    // A seat's ActiveSession: the session's id.
    static std::string activeSession(sd_bus_message* reply);
    // A session's User: the user's id.
    static bool user(sd_bus_message* value, uint32_t& uid);
    // A text property.
    static bool text(sd_bus_message* value, std::string& out);
    // A session's Leader.
    static bool leader(sd_bus_message* value, uint32_t& pid);
    // A session's id: the last element of its object path.
    static std::string idOfPath(const std::string& path);

    // seat0's active session's user: "loginwindow" and -1 for a greeter,
    // empty and -1 when no listed session is the active one.
    static std::string consoleUser(const std::vector<FLogindSession>& sessions, const std::string& active, int& uid);
    // The user's session getLoginSessionForUser takes: the active one when
    // graphical, else the first graphical one; null when there is none, and
    // listed then tells whether the user has any session at all.
    static const FLogindSession* sessionOfUser(const std::vector<FLogindSession>& sessions, const std::string& active,
                                               const char* userName, bool& listed);
};

// The lookups. A login session's id is its logind session's leader pid;
// where no bus answers, or logind lists no session of the user, the login
// records decide. Each walk of the records at "<root>/var/run/utmp" from the
// first one under one process-wide lock (the records' cursor is
// process-wide) and leaves them closed. A graphical login is a user-process
// record whose line or host begins with ':' (an X display).
class FOSXSysInfoSession {
public:
    // The record file, under the root prefix.
    static FGStr<char> recordsPath();

    // The user's seat0 active session when graphical, else the user's first
    // graphical one; else, where logind lists none of the user's, the first
    // graphical login record. The "-1" session (console) when there is none,
    // and for a null name or "loginwindow" without a lookup.
    static FSysInfoSession getLoginSessionForUser(const char* userName);
    // The ids of every login session of the user: all of its logind
    // sessions, or its graphical login records where logind lists none.
    static std::vector<FGStr<wchar_t>> getLoginSessionIdsForUser(const char* userName);
    // The user of seat0's active session: "loginwindow" and -1 for a
    // greeter, empty and -1 for none. False when no bus answers.
    static bool getConsoleUser(FGStr<wchar_t>& name, int& uid);
    // The newest graphical login of any user (of two with the same time the
    // earlier record); empty when there is none.
    static FRef<FSysInfoSession> getLastLoginSession();
    // The process's own logind session; else the login session of its
    // effective user (above); named by its account even when it has none.
    static FSysInfoSession getOwnSession();
    // The "-1" session.
    static FSysInfoSession notFound();
    // logind's graphical sessions of class "user", in its order (id the
    // leader pid, second text the remote host, type 7), then the graphical
    // login records of the users logind lists no session of (of every
    // user without a bus), in record order; each with "WTSUserName" alone.
    // At most FLogindSessions::MaxSessions.
    static FList<FSysInfoSession> getSessions();
};

}  // namespace FSpace
