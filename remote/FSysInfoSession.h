#pragma once

// Login sessions from the system's login records. A session is named by the
// process id of its login process in decimal; one that cannot be found is
// "-1".

#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"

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

    static FRef<FSysInfoSession> getLastLoginSession();

private:
    FGStr<wchar_t> m_id;
    FGStr<wchar_t> m_host;
    FGStr<wchar_t> m_third;
    int m_type = 0;
    bool m_console = false;
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> m_properties;
};

// The lookups. Each walks the records at "<root>/var/run/utmp" from the
// first one under one process-wide lock (the records' cursor is
// process-wide) and leaves them closed. A graphical login is a user-process
// record whose line or host begins with ':' (an X display).
class FOSXSysInfoSession {
public:
    // The record file, under the root prefix.
    static FGStr<char> recordsPath();

    // The first graphical login of the user; the "-1" session (console)
    // when there is none, and for a null name or "loginwindow" without
    // reading the records.
    static FSysInfoSession getLoginSessionForUser(const char* userName);
    // The newest graphical login of any user (of two with the same time the
    // earlier record); empty when there is none.
    static FRef<FSysInfoSession> getLastLoginSession();
    // The session of the process's effective user.
    static FSysInfoSession getOwnSession();
    // The "-1" session.
    static FSysInfoSession notFound();
};

}  // namespace FSpace
