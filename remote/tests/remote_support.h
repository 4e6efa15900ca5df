/*
 * Gives a service-link test a private file tree, a login database and a thread-safe log of what
 * the pipe client raises. RemoteRoot points a process-wide environment variable at a fresh
 * directory, so it has to be alive before the code under test looks up a path. loginRecord builds
 * text lines that writeLoginRecords turns into a binary file below that root. CtrlEvents
 * subscribes to a KmoHostServiceCtrl, copies what arrives under its lock and wakes whoever waits
 * for a condition on the copies.
 */
#pragma once

// Shared pieces of the service-link tests: a temporary root prefix, login
// records made by utmpdump, and a recorder of the pipe client's events.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "KmoHostServiceCtrl.h"
#include "PeerProcess.h"

namespace remotetest {

using namespace FSpace;

// An upper bound for a wait, not a delay: a wait ends as soon as its condition holds, so the
// length costs time only when a case fails.
constexpr auto kWait = std::chrono::seconds(30);

// A fresh root prefix below /tmp (socket paths stay short), set for the
// scope of a case.
class RemoteRoot {
public:
    // The variable belongs to the whole process, and the destructor clears it instead of restoring
    // an earlier value, so two roots must not overlap in time.
    RemoteRoot() : m_dir("kr")
    {
        ::setenv(FSysRoot::EnvironmentVariable, m_dir.path().c_str(), 1);
        // The shell redirection in writeLoginRecords creates a file but no directories, so the
        // folder for utmp has to be there first.
        std::filesystem::create_directories(m_dir.path() + "/var/run");
    }
    ~RemoteRoot() { ::unsetenv(FSysRoot::EnvironmentVariable); }
    RemoteRoot(const RemoteRoot&) = delete;
    RemoteRoot& operator=(const RemoteRoot&) = delete;

    const std::string& path() const { return m_dir.path(); }
    // Plain concatenation: relative must begin with a slash, as in "/var/run/utmp".
    std::string file(const std::string& relative) const { return m_dir.path() + relative; }

private:
    Testing::TempDir m_dir;
};

// One login record in utmpdump's text form.
inline std::string loginRecord(int type, int pid, const std::string& line, const std::string& user,
                               const std::string& host, const std::string& time)
{
    char text[512];
    // The second-last-mentioned width matters: the id field is the last four characters of the
    // line, so "pts/12" gives "s/12" and ":0" is padded to four. The pid is zero-filled, 1234
    // becoming 01234. A record longer than the buffer would be cut and lose its closing newline.
    std::snprintf(text, sizeof(text), "[%d] [%05d] [%-4.4s] [%-8s] [%-12s] [%-20s] [0.0.0.0        ] [%s]\n", type, pid,
                  line.size() > 4 ? line.substr(line.size() - 4).c_str() : line.c_str(), user.c_str(), line.c_str(),
                  host.c_str(), time.c_str());
    return text;
}

// Writes the records with `utmpdump -r` to the file at path.
inline bool writeLoginRecords(const std::string& path, const std::string& text)
{
    const std::string source = path + ".txt";
    if (!Testing::writeFile(source, text)) {
        return false;
    }
    Testing::ChildProcess dump;
    // The paths travel as $0 and $1 instead of being pasted into the script, so spaces or quotes
    // in them reach the redirections unchanged.
    if (!dump.start({"sh", "-c", "utmpdump -r < \"$0\" > \"$1\"", source, path}, false)) {
        return false;
    }
    return dump.wait(30000) == 0;
}

// The login name of the effective user.
inline std::string ownUserName()
{
    // getpwuid returns storage it may reuse, so the name is copied out at once. A user without a
    // passwd entry gives an empty string.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Everything the pipe client raised, awaitable.
class CtrlEvents {
public:
    explicit CtrlEvents(KmoHostServiceCtrl& ctrl) : m_ctrl(ctrl)
    {
        ctrl.EventRequestResult.add(new KmoHostServiceCtrl::EventRequestResultDelegate<CtrlEvents>(this, &CtrlEvents::onResult));
        ctrl.EventServiceStatus.add(new KmoHostServiceCtrl::EventServiceStatusDelegate<CtrlEvents>(this, &CtrlEvents::onStatus));
        ctrl.EventProxyStatus.add(new KmoHostServiceCtrl::EventProxyStatusDelegate<CtrlEvents>(this, &CtrlEvents::onProxy));
        ctrl.EventServiceCommand.add(new KmoHostServiceCtrl::EventServiceCommandDelegate<CtrlEvents>(this, &CtrlEvents::onCommand));
        ctrl.ReadError.add(new KmoHostServiceCtrl::ReadErrorDelegate<CtrlEvents>(this, &CtrlEvents::onError));
    }
    // Removal passes newly built delegates, not the ones that were added, so each pair of object
    // and method here must mirror the constructor. The client is held by reference and must
    // outlive this recorder.
    ~CtrlEvents()
    {
        m_ctrl.EventRequestResult.remove(new KmoHostServiceCtrl::EventRequestResultDelegate<CtrlEvents>(this, &CtrlEvents::onResult));
        m_ctrl.EventServiceStatus.remove(new KmoHostServiceCtrl::EventServiceStatusDelegate<CtrlEvents>(this, &CtrlEvents::onStatus));
        m_ctrl.EventProxyStatus.remove(new KmoHostServiceCtrl::EventProxyStatusDelegate<CtrlEvents>(this, &CtrlEvents::onProxy));
        m_ctrl.EventServiceCommand.remove(new KmoHostServiceCtrl::EventServiceCommandDelegate<CtrlEvents>(this, &CtrlEvents::onCommand));
        m_ctrl.ReadError.remove(new KmoHostServiceCtrl::ReadErrorDelegate<CtrlEvents>(this, &CtrlEvents::onError));
    }
    CtrlEvents(const CtrlEvents&) = delete;
    CtrlEvents& operator=(const CtrlEvents&) = delete;

    // An owned copy of the event, usable after the handler has returned. proxyNames[i] and
    // proxyActive[i] describe the same proxy.
    struct Status {
        uint32_t requestID;
        int status;
        std::wstring server, registration, lastError, version, subProcessUser;
        bool subProcessRunning;
        std::vector<std::wstring> proxyNames;
        std::vector<bool> proxyActive;
    };

    // done runs with m_lock held: it may look at the vectors directly, but calling read() or
    // wait() from it would lock the same mutex twice. False means the condition still failed at
    // the time limit.
    bool wait(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, kWait, done);
    }
    // Counts run from construction and are not reset by a wait, so a second round of four statuses
    // is awaited as 8.
    bool waitStatuses(size_t n) { return wait([&] { return statuses.size() >= n; }); }
    bool waitErrors(size_t n) { return wait([&] { return errors.size() >= n; }); }

    template <class T>
    T read(const T& field)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return field;
    }

    // Read under the lock (read()) or after a wait.
    std::vector<Status> statuses;
    std::vector<_KRRequestResult> results;
    std::vector<std::pair<uint32_t, std::wstring>> proxies;
    std::vector<std::vector<std::wstring>> commands;  // command, executable, parameters
    std::vector<int> errors;

private:
    // The change is made under the lock so that a waiter cannot miss it between testing its
    // condition and going to sleep.
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            change();
        }
        m_changed.notify_all();
    }
    void onResult(KmoHostServiceCtrl*, _KRRequestResult& r)
    {
        note([&] { results.push_back(r); });
    }
    void onStatus(KmoHostServiceCtrl*, _KRServiceInfo& info)
    {
        Status s{info.requestID, info.status, info.server.c_str(), info.registration.c_str(), info.lastError.c_str(),
                 info.version.c_str(), info.subProcessUser.c_str(), info.subProcessRunning, {}, {}};
        for (const auto& proxy : info.proxyInfos) {
            s.proxyNames.push_back(proxy.name.c_str());
            s.proxyActive.push_back(proxy.active);
        }
        note([&] { statuses.push_back(s); });
    }
    void onProxy(KmoHostServiceCtrl*, _KRProxyStatus& p)
    {
        note([&] { proxies.emplace_back(p.requestID, p.status.c_str()); });
    }
    void onCommand(KmoHostServiceCtrl*, _KRServiceCommand& c)
    {
        note([&] { commands.push_back({c.command.c_str(), c.executable.c_str(), c.parameters.c_str()}); });
    }
    void onError(KmoHostServiceCtrl*, _KRConnectionError& e)
    {
        note([&] { errors.push_back(e.code); });
    }

    KmoHostServiceCtrl& m_ctrl;
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace remotetest
