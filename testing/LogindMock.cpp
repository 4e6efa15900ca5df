/*
 * Runs dbusmock's logind template on a private bus and steers it through one sd-bus client
 * connection. The constructor brings up bus, environment variable, mock and client in that order,
 * then polls until the mock owns logind's name; the destructor takes them down again. The other
 * methods turn a test's wish into D-Bus calls made under m_lock, and those that return a bool give
 * false when a call failed. They need ok() to be true first.
 */
#include "LogindMock.h"

#include <cstdlib>

namespace FSpace::Testing {

namespace {
constexpr const char* Login = "org.freedesktop.login1";
constexpr const char* LoginPath = "/org/freedesktop/login1";
constexpr const char* Manager = "org.freedesktop.login1.Manager";
}  // namespace

LogindMock::LogindMock()
{
    if (!m_bus.ok()) {
        return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.address().c_str(), 1);
    // The mock finds the bus through DBUS_SYSTEM_BUS_ADDRESS, so the variable must be set before
    // it starts. The first step to fail ends the chain and leaves m_ok false.
    if (!m_mock.start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, false) ||
        sd_bus_new(&m_client) < 0 || sd_bus_set_address(m_client, m_bus.address().c_str()) < 0 ||
        sd_bus_set_bus_client(m_client, 1) < 0 || sd_bus_start(m_client) < 0) {
        return;
    }
    // A process that has started has not yet claimed its name, and calls made before that would
    // fail. So the bus daemon is asked NameHasOwner again and again, for at most 30 s; a mock that
    // has died ends the wait early.
    m_ok = waitUntil(
        [&] {
            sd_bus_message* reply = nullptr;
            // sd-bus reads a D-Bus boolean into an int; a bool here would be too small for what it
            // writes.
            int owned = 0;
            const bool answered = sd_bus_call_method(m_client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                                     Login) >= 0 &&
                                  sd_bus_message_read(reply, "b", &owned) >= 0;
            sd_bus_message_unref(reply);
            return (answered && owned) || !m_mock.running();
        },
        30000);
    // The wait also succeeds when the mock has exited, so its result alone does not prove that a
    // mock is there.
    m_ok = m_ok && m_mock.running();
}

LogindMock::~LogindMock()
{
    // The client closes while the bus still runs: m_bus is a member, destroyed only after this
    // body.
    sd_bus_flush_close_unref(m_client);
    m_mock.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool LogindMock::setIdleHint(bool idle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return sd_bus_set_property(m_client, Login, LoginPath, Manager, "IdleHint", nullptr, "b", idle ? 1 : 0) >= 0;
}

bool LogindMock::emitPrepareForSleep(bool sleeping)
{
    std::lock_guard<std::mutex> guard(m_lock);
    sd_bus_message* call = nullptr;
    // EmitSignal takes interface, name, signature and an array of variants. The array is opened by
    // hand and gets one element: for sleeping = true the last two arguments are "b" and [variant
    // true]. sd_bus_call then waits for the mock's reply.
    bool ok = sd_bus_message_new_method_call(m_client, &call, Login, LoginPath, "org.freedesktop.DBus.Mock",
                                             "EmitSignal") >= 0 &&
              sd_bus_message_append(call, "sss", Manager, "PrepareForSleep", "b") >= 0 &&
              sd_bus_message_open_container(call, 'a', "v") >= 0 &&
              sd_bus_message_append(call, "v", "b", sleeping ? 1 : 0) >= 0 &&
              sd_bus_message_close_container(call) >= 0 && sd_bus_call(m_client, call, 0, nullptr, nullptr) >= 0;
    // Unref accepts null, so a message that was never made needs no case of its own.
    sd_bus_message_unref(call);
    return ok;
}

std::vector<std::string> LogindMock::inhibitors()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> held;
    sd_bus_message* reply = nullptr;
    // A failed call gives the same empty list as a logind that holds no inhibitors.
    if (sd_bus_call_method(m_client, Login, LoginPath, Manager, "ListInhibitors", nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        // The read gives 0 at the end of the array and a negative number on error; both end the
        // loop. The strings point into reply, so they are copied before it is released. An entry
        // with what "sleep" and mode "delay" becomes "sleep/delay".
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            held.push_back(std::string(what) + "/" + mode);
        }
    }
    sd_bus_message_unref(reply);
    return held;
}

bool LogindMock::addSession(const Session& session)
{
    // The active session is read before AddSession and written back at the end, so adding an
    // inactive c2 while c1 is active leaves c1 active. If the read fails, this stays empty and
    // seat0 ends up with none.
    std::string active;
    {
        // The guard's block ends before setActiveSession, which takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        sd_bus_message* reply = nullptr;
        const char* id = nullptr;
        const char* path = nullptr;
        if (sd_bus_get_property(m_client, Login, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                "ActiveSession", nullptr, &reply, "(so)") >= 0 &&
            sd_bus_message_read(reply, "(so)", &id, &path) >= 0) {
            active = id;
        }
        sd_bus_message_unref(reply);
        reply = nullptr;
        if (sd_bus_call_method(m_client, Login, LoginPath, "org.freedesktop.DBus.Mock", "AddSession", nullptr, &reply,
                               "ssusb", session.id.c_str(), "seat0", session.uid, session.user.c_str(),
                               session.active ? 1 : 0) < 0) {
            sd_bus_message_unref(reply);
            return false;
        }
        sd_bus_message_unref(reply);
        // The id becomes part of an object path, so it may hold only letters, digits and
        // underscores.
        const std::string path2 = "/org/freedesktop/login1/session/" + session.id;
        const char* interface = "org.freedesktop.login1.Session";
        if (sd_bus_set_property(m_client, Login, path2.c_str(), interface, "Class", nullptr, "s",
                                session.sessionClass.c_str()) < 0 ||
            sd_bus_set_property(m_client, Login, path2.c_str(), interface, "Type", nullptr, "s", session.type.c_str()) < 0 ||
            sd_bus_set_property(m_client, Login, path2.c_str(), interface, "Display", nullptr, "s",
                                session.display.c_str()) < 0 ||
            sd_bus_set_property(m_client, Login, path2.c_str(), interface, "Leader", nullptr, "u", session.leader) < 0) {
            return false;
        }
    }
    return setActiveSession(session.active ? session.id : active);
}

bool LogindMock::setActiveSession(const std::string& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // D-Bus allows no empty object path, so "no session" is written as ("", "/"), while "c1" gives
    // ("c1", "/org/freedesktop/login1/session/c1").
    const std::string path = id.empty() ? "/" : "/org/freedesktop/login1/session/" + id;
    return sd_bus_set_property(m_client, Login, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                               "ActiveSession", nullptr, "(so)", id.c_str(), path.c_str()) >= 0;
}

bool LogindMock::setSessionOfProcess(uint32_t pid, const std::string& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Both methods are added on first use, and the flag is set only once both are in, so a failure
    // is tried again at the next call.
    if (!m_processSessions) {
        // The template has no GetSessionByPID: the mock answers from a table
        // of its own, kept on the manager object.
        const char* lookup =
            "path = getattr(self, 'kmo_process_sessions', {}).get(int(args[0]))\n"
            "if path is None:\n"
            "    raise dbus.exceptions.DBusException('PID %d does not belong to any known session' % args[0],\n"
            "                                        name='org.freedesktop.login1.NoSessionForPID')\n"
            "ret = dbus.ObjectPath(path)\n";
        // The old entry goes first, so an empty id leaves the process without a session. After
        // (4242, "c1") a lookup of 4242 gives c1's path; after (4242, "") it raises
        // NoSessionForPID.
        const char* store =
            "table = getattr(self, 'kmo_process_sessions', {})\n"
            "table.pop(int(args[0]), None)\n"
            "if args[1]:\n"
            "    table[int(args[0])] = '/org/freedesktop/login1/session/' + args[1]\n"
            "self.kmo_process_sessions = table\n";
        sd_bus_message* reply = nullptr;
        const bool added = sd_bus_call_method(m_client, Login, LoginPath, "org.freedesktop.DBus.Mock", "AddMethod",
                                              nullptr, &reply, "sssss", Manager, "GetSessionByPID", "u", "o",
                                              lookup) >= 0;
        sd_bus_message_unref(reply);
        reply = nullptr;
        const bool storing = added && sd_bus_call_method(m_client, Login, LoginPath, "org.freedesktop.DBus.Mock",
                                                         "AddMethod", nullptr, &reply, "sssss", Manager,
                                                         "KmoSetSessionOfProcess", "us", "", store) >= 0;
        sd_bus_message_unref(reply);
        if (!storing) {
            return false;
        }
        m_processSessions = true;
    }
    sd_bus_message* reply = nullptr;
    const bool ok = sd_bus_call_method(m_client, Login, LoginPath, Manager, "KmoSetSessionOfProcess", nullptr, &reply,
                                       "us", pid, id.c_str()) >= 0;
    sd_bus_message_unref(reply);
    return ok;
}

}  // namespace FSpace::Testing
