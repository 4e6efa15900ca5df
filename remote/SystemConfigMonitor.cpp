/*
 * Watches IPv4 addresses, default routes and the active login session, turns each change into a
 * text key, and runs handlers and delayed jobs on one thread of its own. Handlers have to be
 * registered before start. The thread opens its sources, tells the handlers, and then polls the
 * sources together with a stop and a wake descriptor; a changed key goes to the handler registered
 * for it, or else to those whose pattern matches. One lock guards registrations, due jobs and the
 * thread object, and it is released while handlers and jobs run. The last class is a handler that
 * sends a delayed signal.
 */
#include "SystemConfigMonitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CNSLog.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

constexpr size_t NetlinkBuffer = 32768;
// A dump's replies beyond this many reads are not waited for.
constexpr int MaxDumpReads = 256;

std::string addressText(const void* bytes)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// Uses the given label, else the kernel's name for the index, else the number itself, so an
// interface that is already gone still gives a text: index 7 becomes "7".
std::string interfaceName(int index, const std::string& label)
{
    if (!label.empty()) {
        return label;
    }
    char name[IF_NAMESIZE] = {};
    if (index > 0 && ::if_indextoname(static_cast<unsigned int>(index), name) != nullptr) {
        return name;
    }
    return std::to_string(index);
}

}  // namespace

// ---------------------------------------------------------------------------
// NetlinkConfigSource

NetlinkConfigSource::~NetlinkConfigSource() = default;

// Calls back for IPv4 addresses and for unicast default routes of the main table, and passes over
// other messages. Headers are copied out, as the bytes carry no alignment promise. A malformed
// length ends the walk, since the next message could not be found.
void NetlinkConfigSource::walk(const uint8_t* data, size_t size, const std::function<void(const Change&)>& each)
{
    size_t at = 0;
    // The subtraction cannot wrap: a step larger than the rest returns below, so at never passes
    // size.
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) {
            return;
        }
        const uint8_t* body = data + at + NLMSG_HDRLEN;
        const size_t bodySize = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
        const bool address = header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR;
        const bool route = header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE;
        const size_t fixed = address ? NLMSG_ALIGN(sizeof(ifaddrmsg)) : NLMSG_ALIGN(sizeof(rtmsg));
        if ((address || route) && bodySize >= fixed) {
            Change change;
            change.route = route;
            change.added = header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_NEWROUTE;
            bool wanted = false;
            uint32_t table = 0;
            int prefix = 0;
            if (address) {
                ifaddrmsg message;
                std::memcpy(&message, body, sizeof message);
                wanted = message.ifa_family == AF_INET;
                change.interfaceIndex = static_cast<int>(message.ifa_index);
                prefix = message.ifa_prefixlen;
            } else {
                rtmsg message;
                std::memcpy(&message, body, sizeof message);
                // A destination length of 0 marks a default route; the unicast test leaves out
                // kinds such as blackhole or unreachable.
                wanted = message.rtm_family == AF_INET && message.rtm_dst_len == 0 && message.rtm_type == RTN_UNICAST;
                table = message.rtm_table;
            }
            std::string local;
            std::string gateway;
            // The test a <= bodySize has to come before the subtraction, because the padded step
            // can pass the end: a last attribute of 5 bytes at offset 8 of a 13-byte body moves a
            // to 16, and 13 - 16 would wrap to a huge number.
            for (size_t a = fixed; wanted && a <= bodySize && bodySize - a >= sizeof(rtattr);) {
                rtattr attribute;
                std::memcpy(&attribute, body + a, sizeof attribute);
                if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bodySize - a) {
                    break;
                }
                const uint8_t* value = body + a + RTA_LENGTH(0);
                const size_t valueSize = attribute.rta_len - RTA_LENGTH(0);
                // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our
                // own. The local one wins in either order: it blocks a later IFA_ADDRESS here and
                // replaces an earlier one after the loop.
                if (address && attribute.rta_type == IFA_LOCAL && valueSize >= 4) {
                    local = addressText(value);
                } else if (address && attribute.rta_type == IFA_ADDRESS && valueSize >= 4 && local.empty()) {
                    change.value = addressText(value);
                } else if (address && attribute.rta_type == IFA_LABEL) {
                    change.interfaceName.assign(reinterpret_cast<const char*>(value),
                                                strnlen(reinterpret_cast<const char*>(value),
                                                        std::min<size_t>(valueSize, IF_NAMESIZE - 1)));
                } else if (route && attribute.rta_type == RTA_GATEWAY && valueSize >= 4) {
                    gateway = addressText(value);
                } else if (route && attribute.rta_type == RTA_OIF && valueSize >= 4) {
                    uint32_t index = 0;
                    std::memcpy(&index, value, sizeof index);
                    change.interfaceIndex = static_cast<int>(index & 0x7fffffff);
                } else if (route && attribute.rta_type == RTA_TABLE && valueSize >= 4) {
                    // The header's table field has only 8 bits, so the attribute with the full
                    // number overrides it.
                    std::memcpy(&table, value, sizeof table);
                }
                a += RTA_ALIGN(attribute.rta_len);
            }
            if (address && !local.empty()) {
                change.value = local;
            }
            if (address) {
                // The prefix length belongs to the value, so the same address with "/24" and with
                // "/16" makes two different entries.
                change.value += "/" + std::to_string(prefix);
            } else {
                change.value = gateway;
                wanted = wanted && table == RT_TABLE_MAIN;
            }
            if (wanted) {
                each(change);
            }
        }
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            return;
        }
        // Messages are padded to 4 bytes: a length of 45 moves on by 48. The last one may come
        // without its padding, and then the step exceeds the rest.
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > size - at) {
            return;
        }
        at += step;
    }
}

// Updates the set of known entries and gives a key only when the set really changed. A repeated
// announcement of a known address or the removal of an unknown one returns false and leaves key
// alone. Addresses and routes of one interface share a key: "eth0" gives
// "State:/Network/Service/eth0/IPv4".
bool NetlinkConfigSource::apply(const Change& change, std::string& key)
{
    const auto entry = std::make_tuple(change.route, change.interfaceIndex, change.value);
    if (change.added) {
        if (m_known.count(entry) != 0 || m_known.size() >= MaxKnown) {
            return false;
        }
        m_known.insert(entry);
    } else if (m_known.erase(entry) == 0) {
        return false;
    }
    key = "State:/Network/Service/" + interfaceName(change.interfaceIndex, change.interfaceName) + "/IPv4";
    return true;
}

// Asks the kernel for its current addresses or routes and stores them as known without reporting
// them. Gives false when sending or receiving fails or the read limit is reached. The reads block.
bool NetlinkConfigSource::dump(uint16_t type)
{
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++m_sequence;
    request.message.rtgen_family = AF_INET;
    if (::send(m_fd.get(), &request, sizeof request, 0) < 0) {
        return false;
    }
    std::vector<uint8_t> buffer(NetlinkBuffer);
    for (int reads = 0; reads < MaxDumpReads; ++reads) {
        const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bool done = false;
        for (size_t at = 0; at <= static_cast<size_t>(n) && static_cast<size_t>(n) - at >= sizeof(nlmsghdr);) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > static_cast<size_t>(n) - at) {
                break;
            }
            // Change messages of the joined groups arrive on the same socket, so only an end that
            // carries this request's sequence number finishes the dump.
            done = done || (header.nlmsg_seq == m_sequence &&
                            (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR));
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
        walk(buffer.data(), static_cast<size_t>(n), [&](const Change& change) {
            if (change.added && m_known.size() < MaxKnown) {
                m_known.insert(std::make_tuple(change.route, change.interfaceIndex, change.value));
            }
        });
        if (done) {
            return true;
        }
    }
    return false;
}

SystemConfigSource::Opened NetlinkConfigSource::open(const std::vector<std::string>&, const std::vector<std::string>&)
{
    m_fd.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!m_fd) {
        return Opened::CreateFailed;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // The groups first, so nothing between the dumps and the first read is
    // missed; what the dumps already hold is then no change.
    if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !dump(RTM_GETADDR) ||
        !dump(RTM_GETROUTE)) {
        return Opened::KeysFailed;
    }
    return Opened::Ok;
}

void NetlinkConfigSource::read(std::vector<std::string>& changed)
{
    std::vector<uint8_t> buffer(NetlinkBuffer);
    // Takes one datagram without waiting. Anything still queued makes the next poll return at
    // once.
    const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) {
        return;
    }
    walk(buffer.data(), static_cast<size_t>(n), [&](const Change& change) {
        std::string key;
        if (apply(change, key)) {
            changed.push_back(key);
        }
    });
}

// ---------------------------------------------------------------------------
// LogindConfigSource

struct LogindConfigSource::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    bool changed = false;
    ~Bus()
    {
        // The slot goes first, as its callback holds a pointer to this object. Both calls accept
        // null, so a half-finished open is cleaned up as well.
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

LogindConfigSource::~LogindConfigSource() = default;

SystemConfigSource::Opened LogindConfigSource::open(const std::vector<std::string>&, const std::vector<std::string>&)
{
    m_bus = std::make_unique<Bus>();
    if (sd_bus_open_system(&m_bus->bus) < 0) {
        return Opened::CreateFailed;
    }
    // Without captures the lambda converts to the C callback type; the Bus arrives as self. It
    // lives on the heap, so its address stays the same while the slot exists.
    const auto onChange = [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
        if (activeSessionChanged(message)) {
            static_cast<Bus*>(self)->changed = true;
        }
        return 0;
    };
    if (sd_bus_match_signal(m_bus->bus, &m_bus->slot, "org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                            "org.freedesktop.DBus.Properties", "PropertiesChanged", onChange, m_bus.get()) < 0) {
        return Opened::KeysFailed;
    }
    return Opened::Ok;
}

// Reads the signal's interface name and then its dictionary of changed properties, and is true
// when "ActiveSession" is among the names. The values are not looked at. Reading moves the
// message's cursor, so a second call would not start from the beginning again.
bool LogindConfigSource::activeSessionChanged(sd_bus_message* message)
{
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 ||
        std::strcmp(interface, "org.freedesktop.login1.Seat") != 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return false;
    }
    bool named = false;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) >= 0 && std::strcmp(name, "ActiveSession") == 0) {
            named = true;
        }
        // The value has to be consumed before the entry can be left, or the loop would not reach
        // the next one.
        sd_bus_message_skip(message, "v");
        sd_bus_message_exit_container(message);
    }
    return named;
}

int LogindConfigSource::descriptor() const
{
    return m_bus && m_bus->bus != nullptr ? sd_bus_get_fd(m_bus->bus) : -1;
}

short LogindConfigSource::events() const
{
    // Asked anew for each poll, because the bus also waits for writing while it has output queued.
    // An error or 0 falls back to waiting for input.
    const int events = m_bus && m_bus->bus != nullptr ? sd_bus_get_events(m_bus->bus) : 0;
    return static_cast<short>(events > 0 ? events : POLLIN);
}

void LogindConfigSource::read(std::vector<std::string>& changed)
{
    // A bounded number of messages per wake, so one busy bus cannot hold
    // the thread from its due jobs.
    for (int i = 0; i < 64 && sd_bus_process(m_bus->bus, nullptr) > 0; ++i) {
    }
    if (m_bus->changed) {
        m_bus->changed = false;
        changed.push_back(SystemConfigMonitor::ConsoleUserKey);
    }
}

// ---------------------------------------------------------------------------
// SystemConfigMonitor

SystemConfigMonitor::SystemConfigMonitor(Sources sources) : m_sources(sources ? std::move(sources) : &systemSources) {}

SystemConfigMonitor::~SystemConfigMonitor()
{
    stop();
}

SystemConfigMonitor& SystemConfigMonitor::sharedInstance()
{
    static SystemConfigMonitor monitor;
    return monitor;
}

std::vector<std::unique_ptr<SystemConfigSource>> SystemConfigMonitor::systemSources(
    const std::vector<std::string>& keys, const std::vector<std::string>&)
{
    std::vector<std::unique_ptr<SystemConfigSource>> sources;
    sources.push_back(std::make_unique<NetlinkConfigSource>());
    // The bus is opened only for a handler of that exact key; a pattern that would match it does
    // not count. As one source that fails to open ends the whole monitoring, a system without the
    // bus is affected only when the key is asked for.
    if (std::find(keys.begin(), keys.end(), ConsoleUserKey) != keys.end()) {
        sources.push_back(std::make_unique<LogindConfigSource>());
    }
    return sources;
}

// Keys and patterns are taken one by one: a duplicate or an invalid expression is logged and
// skipped while the rest still register, and the first handler to claim a key keeps it. The
// handler must not be null.
void SystemConfigMonitor::addConfigChangeHandler(const std::shared_ptr<SystemConfigChangedHandler>& handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string name = handler->description();
    if (m_thread.joinable()) {
        CNSLog("SystemConfigMonitor already started, can't add new handler: %s", name.c_str());
        return;
    }
    for (const std::string& key : handler->handledNotificationKeys()) {
        if (m_keys.count(key) != 0) {
            CNSLog("SystemConfigMonitor: A handler for key '%s' is already registered, ignoring registration of '%s'",
                   key.c_str(), name.c_str());
            continue;
        }
        m_keys[key] = handler;
        CNSDbgLog("SystemConfigMonitor: registered handler: %s for key: %s", name.c_str(), key.c_str());
    }
    for (const std::string& text : handler->handledNotificationKeyPatterns()) {
        Pattern pattern;
        try {
            pattern.expression = std::regex(text);
        } catch (const std::regex_error&) {
            CNSDbgLog("SystemConfigMonitor: Can't create regular expression for pattern: %s from handler: %s",
                      text.c_str(), name.c_str());
            continue;
        }
        if (std::any_of(m_patterns.begin(), m_patterns.end(), [&](const Pattern& p) { return p.text == text; })) {
            CNSLog("SystemConfigMonitor: A handler for pattern '%s' is already registered, ignoring registration of '%s'",
                   text.c_str(), name.c_str());
            continue;
        }
        pattern.text = text;
        pattern.handler = handler;
        m_patterns.push_back(std::move(pattern));
        CNSDbgLog("SystemConfigMonitor: registered handler: %s for pattern: %s", name.c_str(), text.c_str());
    }
}

SystemConfigMonitor::Signals::Signals()
    : stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void SystemConfigMonitor::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_thread.joinable()) {
        CNSLog("SystemConfigMonitor: already started");
        return;
    }
    // Each run gets fresh descriptors and shares their ownership with its thread. A stop written
    // for an earlier run cannot end this one, and a detached thread keeps its own open.
    m_signals = std::make_shared<Signals>();
    m_due.clear();
    std::shared_ptr<Signals> signals = m_signals;
    m_thread = std::thread([this, signals] { eventLoop(signals); });
}

void SystemConfigMonitor::stop()
{
    // The thread is moved out under the lock but joined without it: the loop takes the lock in
    // each round, so joining while holding it could deadlock. A second stop finds no joinable
    // thread and returns at once.
    std::thread thread;
    std::shared_ptr<Signals> signals;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_thread.joinable()) {
            return;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_signals->stop.get(), &one, sizeof one);
        thread = std::move(m_thread);
        signals = std::move(m_signals);
        m_due.clear();
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a handler stopping its own monitor
    } else {
        thread.join();
    }
}

bool SystemConfigMonitor::running() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_thread.joinable();
}

bool SystemConfigMonitor::scheduleAfter(std::chrono::milliseconds delay, std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) {
        return false;
    }
    // The running number breaks ties, so jobs due at the same instant run in the order they were
    // added. The steady clock keeps delays free of changes to the system time.
    m_due.push_back({std::chrono::steady_clock::now() + delay, m_order++, std::move(job)});
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_signals->wake.get(), &one, sizeof one);
    return true;
}

// An exact key shuts out the patterns. Handlers are copied under the lock and called without it,
// so they may call scheduleAfter or stop on this monitor. A handler with two matching patterns is
// called twice.
void SystemConfigMonitor::systemConfigurationChanged(const std::string& key)
{
    CNSLog("SystemConfigMonitor: received change notification: %s", key.c_str());
    std::shared_ptr<SystemConfigChangedHandler> exact;
    std::vector<std::shared_ptr<SystemConfigChangedHandler>> matching;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_keys.find(key);
        if (found != m_keys.end()) {
            exact = found->second;
        } else {
            for (const Pattern& pattern : m_patterns) {
                // A search, not a full match: a pattern fits anywhere in the key unless it is
                // anchored.
                if (std::regex_search(key, pattern.expression)) {
                    matching.push_back(pattern.handler);
                }
            }
        }
    }
    if (exact) {
        exact->detectedConfigChange(*this, key);
        return;
    }
    for (const auto& handler : matching) {
        handler->detectedConfigChange(*this, key);
    }
}

void SystemConfigMonitor::eventLoop(const std::shared_ptr<Signals>& signals)
{
    const int stopFd = signals->stop.get();
    const int wakeFd = signals->wake.get();
    CNSLog("SystemConfigMonitor: EventThread running");
    std::vector<std::string> keys;
    std::vector<std::string> patterns;
    std::vector<std::pair<std::string, std::shared_ptr<SystemConfigChangedHandler>>> started;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_keys) {
            keys.push_back(entry.first);
            started.emplace_back(entry.first, entry.second);
        }
        for (const Pattern& pattern : m_patterns) {
            patterns.push_back(pattern.text);
            started.emplace_back(pattern.text, pattern.handler);
        }
    }
    std::vector<std::unique_ptr<SystemConfigSource>> sources = m_sources(keys, patterns);
    bool registered = true;
    for (const auto& source : sources) {
        const SystemConfigSource::Opened opened = source->open(keys, patterns);
        if (opened == SystemConfigSource::Opened::CreateFailed) {
            CNSLog("SystemConfigMonitor: SCDynamicStoreCreate failed");
        } else if (opened == SystemConfigSource::Opened::KeysFailed) {
            CNSLog("SystemConfigMonitor: SCDynamicStoreSetNotificationKeys failed");
        } else if (source->descriptor() < 0) {
            CNSLog("SystemConfigMonitor: SCDynamicStoreCreateRunLoopSource failed");
        } else {
            // Only a fully opened source gets here; the first failure ends the whole registration,
            // and no handler is told that monitoring began.
            continue;
        }
        registered = false;
        break;
    }
    if (!registered) {
        CNSLog("SystemConfigMonitor: registerCallback failed.");
    } else {
        for (const auto& entry : started) {
            entry.second->startedMonitoring(*this, entry.first);
        }
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_due.empty()) {
                    const auto first = std::min_element(m_due.begin(), m_due.end(), [](const Due& a, const Due& b) {
                        return std::tie(a.at, a.order) < std::tie(b.at, b.order);
                    });
                    // Rounded up, so that the timeout does not fall short of the due time: 2.3 ms
                    // left gives 3, where 2 would wake too early and then spin with a timeout of
                    // 0. An overdue job gives 0; one 90 seconds away gives 60000, and the next
                    // round waits for the rest.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->at - std::chrono::steady_clock::now());
                    timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
                }
            }
            // Slots 0 and 1 are stop and wake, so source i is at i + 2 below.
            std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            for (const auto& source : sources) {
                fds.push_back({source->descriptor(), source->events(), 0});
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                break;
            }
            if (fds[0].revents != 0) {
                // Read, not only seen: the read orders this end after the
                // stop's write for race checkers, which do not see poll.
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(stopFd, &count, sizeof count);
                break;
            }
            if (fds[1].revents != 0) {
                // Draining resets the counter; otherwise each later poll would return at once.
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
            }
            std::vector<std::string> changed;
            for (size_t i = 0; i < sources.size(); ++i) {
                if (fds[i + 2].revents != 0) {
                    sources[i]->read(changed);
                }
            }
            for (const std::string& key : changed) {
                systemConfigurationChanged(key);
            }
            // Every job now due, in order.
            for (;;) {
                std::function<void()> job;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    // The time is read anew for each job, so a job that comes due while another
                    // runs, or is added without delay, still runs in this pass.
                    const auto now = std::chrono::steady_clock::now();
                    auto first = m_due.end();
                    for (auto it = m_due.begin(); it != m_due.end(); ++it) {
                        if (it->at <= now && (first == m_due.end() || std::tie(it->at, it->order) < std::tie(first->at, first->order))) {
                            first = it;
                        }
                    }
                    if (first == m_due.end()) {
                        break;
                    }
                    // Moved out and erased before it runs, because the job runs without the lock
                    // and may itself add to m_due.
                    job = std::move(first->job);
                    m_due.erase(first);
                }
                job();
            }
        }
    }
    CNSLog("SystemConfigMonitor: EventThread terminiating.");
}

// ---------------------------------------------------------------------------
// NetworkChangeMonitor

NetworkChangeMonitor::NetworkChangeMonitor(std::chrono::milliseconds delay, pid_t target)
    : m_delay(delay), m_target(target), m_restartTriggered(std::make_shared<std::atomic<bool>>(false))
{
}

void NetworkChangeMonitor::detectedConfigChange(SystemConfigMonitor&, const std::string& key)
{
    if (m_restartTriggered->exchange(true)) {
        CNSLog("Network configuration changed: %s, restart already requested", key.c_str());
        return;
    }
    CNSLog("Network configuration changed: %s, restarting in %d seconds", key.c_str(),
           static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(m_delay).count()));
    // The posted job shares the flag and copies the process id but does not refer to this object,
    // so it may run after the monitor is destroyed.
    const std::shared_ptr<std::atomic<bool>> triggered = m_restartTriggered;
    // Zero stands for this process. It has to be replaced, as kill with 0 would signal the whole
    // process group.
    const pid_t target = m_target != 0 ? m_target : ::getpid();
    Platform::PlatMainLoop::postAfter(m_delay, [triggered, target] {
        // Cleared before the signal, so a target that survives or is another process can be
        // signalled again after a later change.
        triggered->store(false);
        ::kill(target, SIGQUIT);
    });
}

}  // namespace FSpace
