#include "LogindStandIn.h"

#include <sys/stat.h>

#include <systemd/sd-bus.h>

namespace FSpace::Testing {

PrivateSystemBus::PrivateSystemBus()
{
    if (!m_dir.ok()) {
        return;
    }
    // Peers the tests run under other uids reach the bus too; its policy
    // admits everyone.
    ::chmod(m_dir.path().c_str(), 0755);
    const std::string socket = m_dir.file("system_bus_socket");
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>custom</type>\n"
        "  <listen>unix:path=" + socket + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!writeFile(m_dir.file("bus.conf"), config)) {
        return;
    }
    if (!m_daemon.start({"dbus-daemon", "--nofork", "--print-address", "--config-file=" + m_dir.file("bus.conf")},
                        true, m_dir.file("dbus.log"))) {
        return;
    }
    // The daemon prints its address once it listens.
    std::string line;
    // The printed line serves only as the sign of readiness; the address is built from the socket
    // path. On a timeout or an empty line m_address stays empty, which makes ok() false.
    if (m_daemon.readLine(line, 30000) && !line.empty()) {
        m_address = "unix:path=" + socket;
    }
}

PrivateSystemBus::~PrivateSystemBus()
{
    m_daemon.stop();
}

LogindStandIn::LogindStandIn(const std::string& address)
{
    // sd-bus keeps a pointer to the table instead of copying it, so the table must outlast the
    // constructor.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Reboot", "b", "", &LogindStandIn::onReboot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_new(&m_bus) < 0) {
        return;
    }
    if (sd_bus_set_address(m_bus, address.c_str()) < 0 || sd_bus_set_bus_client(m_bus, 1) < 0 ||
        sd_bus_start(m_bus) < 0) {
        return;
    }
    // The object comes before the name, so that whoever sees the name owned finds Reboot served.
    if (sd_bus_add_object_vtable(m_bus, &m_slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", table,
                                 this) < 0) {
        return;
    }
    if (sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) < 0) {
        return;
    }
    m_ok = true;
    m_thread = std::thread([this] { run(); });
}

LogindStandIn::~LogindStandIn()
{
    // The thread must be gone before slot and bus are released, since it uses the connection
    // without a lock.
    m_stop.store(true);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    sd_bus_slot_unref(m_slot);
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
}

std::vector<bool> LogindStandIn::rebootCalls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

int LogindStandIn::onReboot(sd_bus_message* message, void* self, sd_bus_error*)
{
    int interactive = 0;
    const int rc = sd_bus_message_read(message, "b", &interactive);
    if (rc < 0) {
        return rc;
    }
    auto* standIn = static_cast<LogindStandIn*>(self);
    {
        // Noted before the reply is sent, so a caller that has its answer finds the call in
        // rebootCalls().
        std::lock_guard<std::mutex> guard(standIn->m_lock);
        standIn->m_calls.push_back(interactive != 0);
    }
    return sd_bus_reply_method_return(message, "");
}

void LogindStandIn::run()
{
    while (!m_stop.load()) {
        const int rc = sd_bus_process(m_bus, nullptr);
        if (rc < 0) {
            break;
        }
        // More messages may be queued already, so the loop waits only once nothing was left to
        // process.
        if (rc > 0) {
            continue;
        }
        // Wakes at least every 50 ms to see the stop flag.
        sd_bus_wait(m_bus, 50000);
    }
}

}  // namespace FSpace::Testing
