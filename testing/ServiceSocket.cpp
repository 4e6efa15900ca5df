/*
 * Runs a Unix socket server on one thread that cuts elements out of each connection's byte stream,
 * records them as requests and writes back what the script returns. run() polls the wake pipe, the
 * listener and the connections; bytes gather in m_pending until an element is whole, then handle()
 * parses it and deliver() answers. Test threads share the state under m_lock and wait on
 * m_changed, which is signalled as bytes, requests and connections come and go. A thread that
 * needs the serving thread's attention sets a flag and writes a byte to the wake pipe. Requests
 * that arrive before setScript() are recorded but get no answer.
 */
#include "ServiceSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace FSpace::Testing {

namespace {

// Trailing slashes go because the caller appends a path that starts with one: "/tmp/x/" gives
// "/tmp/x". An unset variable or a plain "/" gives an empty prefix, meaning the real root.
std::string rootPrefix()
{
    const char* prefix = std::getenv("KMO_ROOT_PREFIX");
    std::string out = prefix != nullptr ? prefix : "";
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

bool makeFolders(const std::string& path)
{
    // Creates one level per slash and one at the end: "/run/kalmo/pipes" is cut at 4, 10 and 16.
    // Starting at 1 skips the leading slash, which would give an empty name. Levels that already
    // exist are accepted.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') {
            continue;
        }
        const std::string level = path.substr(0, at);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

void writeAllBytes(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The rest is dropped without telling the caller; a broken connection is noticed by
            // the serving thread when it reads.
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and no further. It knows more forms than escape() writes, and copies an unknown one unchanged.
std::string unescape(const std::string& value)
{
    static const std::pair<const char*, char> forms[] = {
        {"&#34;", '"'}, {"&amp;", '&'}, {"&#60;", '<'}, {"&#62;", '>'},
        {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''},
    };
    std::string out;
    for (size_t i = 0; i < value.size();) {
        bool matched = false;
        if (value[i] == '&') {
            for (const auto& form : forms) {
                const size_t length = std::strlen(form.first);
                if (value.compare(i, length, form.first) == 0) {
                    out.push_back(form.second);
                    i += length;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            out.push_back(value[i++]);
        }
    }
    return out;
}

}  // namespace

// The first attribute of that name wins. A missing attribute and an empty one both give an empty
// string.
std::string ServiceSocket::Request::attribute(const std::string& name) const
{
    for (const auto& entry : attributes) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return std::string();
}

ServiceSocket::ServiceSocket(std::string name) : m_name(std::move(name)) {}

ServiceSocket::~ServiceSocket()
{
    // The thread has to be joined before m_thread is destroyed, because destroying a joinable
    // std::thread ends the process.
    stop();
}

bool ServiceSocket::start(long listenAsUid)
{
    const std::string folder = rootPrefix() + "/run/kalmo/pipes";
    if (!makeFolders(folder)) {
        return false;
    }
    // A socket file left by an earlier run is removed, since bind() fails on an existing path even
    // when nobody listens there.
    m_path = folder + "/" + m_name;
    ::unlink(m_path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the zeroed address already supplies. On Linux
    // the field has 108 bytes, so 107 characters is the longest path.
    if (m_path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, m_path.data(), m_path.size());
    m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // bind() creates the file with a mode cut down by the umask. The chmod afterwards lets other
    // users connect, which needs write permission on the file.
    if (!m_listener || ::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    ::chmod(m_path.c_str(), 0777);
    bool listening = false;
    if (listenAsUid >= 0) {
        // The listener's credentials are taken when it starts listening.
        if (::seteuid(static_cast<uid_t>(listenAsUid)) != 0) {
            return false;
        }
        // The effective uid belongs to the whole process, so the switch covers just this call.
        listening = ::listen(m_listener.get(), 16) == 0;
        // Carrying on under the wrong user would falsify everything the process does next, so
        // failing to return to root ends it.
        if (::seteuid(0) != 0) {
            std::abort();
        }
    } else {
        listening = ::listen(m_listener.get(), 16) == 0;
    }
    // Non-blocking, so the loop in run() that empties the pipe stops when nothing is left instead
    // of hanging.
    int wake[2];
    if (!listening || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    m_wake[0].reset(wake[0]);
    m_wake[1].reset(wake[1]);
    // Set before the thread exists, because run() returns as soon as it finds this false.
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ServiceSocket::stop()
{
    // Makes a second stop(), or one without a successful start(), do nothing. The script must not
    // call stop(): it runs on the thread that is joined below.
    if (!m_running) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
    }
    const char byte = 's';
    // poll() has no timeout, so without this byte the thread might not look at m_running again and
    // the join would hang.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wake[1].get(), &byte, 1);
    // Joined without holding m_lock, which the serving thread needs to see the flag and finish
    // what it is doing.
    m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_fds.clear();
    // A restarted service starts with nothing half read or held.
    m_pending.clear();
    m_held.clear();
    m_registered = -1;
    m_closeListener = false;
    // The records of connections and requests survive a stop, so a test can still examine them.
    // m_nextId also runs on, which keeps ids distinct across restarts.
    for (Connection& connection : m_connections) {
        connection.open = false;
    }
    m_listener.reset();
    m_wake[0].reset();
    m_wake[1].reset();
    ::unlink(m_path.c_str());
}

void ServiceSocket::stopListening()
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_listener || !m_running) {
        return;
    }
    // Closed on the serving thread, which polls it.
    m_closeListener = true;
    const char byte = 'l';
    [[maybe_unused]] const ssize_t ignored = ::write(m_wake[1].get(), &byte, 1);
    // Waiting releases m_lock so the serving thread can close the listener. On return the socket
    // is closed and its file is gone. Calling this from the script would wait for the very thread
    // it runs on.
    m_changed.wait(guard, [&] { return !m_listener; });
}

ServiceSocket::Script ServiceSocket::onlineScript(int registrationCode)
{
    // The code is captured by value, so the script can outlive this call. Requests with other tags
    // get an empty list, which writes nothing.
    return [registrationCode](const Request& request) -> std::vector<Reply> {
        if (request.tag == "GetStatus") {
            return {{element("Status", {{"RequestData", request.attribute("RequestData")}, {"Value", "online"}}),
                     Reply::Whole, 0}};
        }
        if (request.tag == "RegisterAgent") {
            return {{element("RequestResult", {{"RequestData", request.attribute("RequestData")},
                                               {"StatusCode", std::to_string(registrationCode)}}),
                     Reply::Whole, 0}};
        }
        return {};
    };
}

// Takes effect with the next request; handle() works on a copy, so a script that is already
// running is not disturbed.
void ServiceSocket::setScript(Script script)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_script = std::move(script);
}

bool ServiceSocket::sendToRegistered(const std::string& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // True means that the registered connection was still held, not that the peer received the
    // bytes, since writeAllBytes() reports no failure.
    if (m_registered < 0 || m_fds.count(m_registered) == 0) {
        return false;
    }
    writeAllBytes(m_registered, bytes);
    return true;
}

void ServiceSocket::sendToAll(const std::string& bytes)
{
    // Holding the lock keeps the descriptors from being closed during the loop, and keeps these
    // bytes from landing inside a reply that deliver() is writing.
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_fds) {
        writeAllBytes(entry.first, bytes);
    }
}

void ServiceSocket::closeAll()
{
    // shutdown() leaves the descriptors valid while the serving thread polls them. The connections
    // are marked closed a little later, so a test should wait for that with waitFor().
    std::lock_guard<std::mutex> guard(m_lock);
    // The serving thread sees the end and closes each.
    for (const auto& entry : m_fds) {
        ::shutdown(entry.first, SHUT_RDWR);
    }
}

bool ServiceSocket::waitFor(const std::function<bool(const std::vector<Connection>&, const std::vector<Request>&)>& check,
                            std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // check runs with m_lock held, so it must use its arguments and not call requests() or
    // connections(), which would deadlock. It is evaluated once more at the timeout.
    return m_changed.wait_for(guard, timeout, [&] { return check(m_connections, m_requests); });
}

// Counts all requests recorded so far, also those before a restart: after two registrations,
// waiting for the next one takes a count of 3.
bool ServiceSocket::waitForRequests(const std::string& tag, size_t count)
{
    return waitFor([&](const std::vector<Connection>&, const std::vector<Request>& requests) {
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [&](const Request& r) { return r.tag == tag; })) >= count;
    });
}

std::vector<ServiceSocket::Connection> ServiceSocket::connections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

std::vector<ServiceSocket::Request> ServiceSocket::requests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

// The reader in this class relies on these forms: it ends a value at the next quote and a tag at
// the next closing bracket, so neither may appear raw in a value.
std::string ServiceSocket::escape(const std::string& value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '"': out += "&#34;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&#60;"; break;
        case '>': out += "&#62;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Attribute values are escaped, but children are inserted as they are so that they can be elements
// themselves.
std::string ServiceSocket::element(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attributes,
                                   const std::string& children)
{
    std::string out = "<" + tag;
    for (const auto& entry : attributes) {
        out += " " + entry.first + "=\"" + escape(entry.second) + "\"";
    }
    return out + ">" + children + "</" + tag + ">";
}

std::string ServiceSocket::bodiless(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attributes)
{
    std::string out = "<" + tag;
    for (const auto& entry : attributes) {
        out += " " + entry.first + "=\"" + escape(entry.second) + "\"";
    }
    // The slash right before the closing bracket is what run() looks for to tell that no close tag
    // follows.
    return out + " />";
}

// ---------------------------------------------------------------------------
// The serving thread

void ServiceSocket::run()
{
    std::vector<pollfd> polled;
    char buffer[4096];
    for (;;) {
        // The list is rebuilt each round under the lock and polled without it, so other threads
        // can work while this one sleeps.
        polled.clear();
        int listener = -1;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_running) {
                return;
            }
            // Done before the list is built, so the closed descriptor is not polled. The
            // notification releases stopListening().
            if (m_closeListener && m_listener) {
                m_listener.reset();
                ::unlink(m_path.c_str());
                m_closeListener = false;
                m_changed.notify_all();
            }
            listener = m_listener.get();
            polled.push_back({m_wake[0].get(), POLLIN, 0});
            if (listener >= 0) {
                polled.push_back({listener, POLLIN, 0});
            }
            for (const auto& entry : m_fds) {
                polled.push_back({entry.first, POLLIN, 0});
            }
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe and listener come first in the list, so a new connection is accepted
        // before this pass closes any. Its descriptor number therefore cannot match an old entry
        // further on.
        for (const pollfd& entry : polled) {
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == m_wake[0].get()) {
                // Several wake bytes collapse into one round. Their values are not looked at; the
                // flags checked at the top of the loop say what to do.
                while (::read(m_wake[0].get(), buffer, sizeof(buffer)) > 0) {
                }
            } else if (entry.fd == listener) {
                accept();
            } else {
                const ssize_t n = ::recv(entry.fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    std::string piece(buffer, static_cast<size_t>(n));
                    int id = 0;
                    {
                        std::lock_guard<std::mutex> guard(m_lock);
                        const auto held = m_fds.find(entry.fd);
                        // Ids start at 1, so 0 matches no connection.
                        id = held != m_fds.end() ? held->second.id : 0;
                        for (Connection& connection : m_connections) {
                            if (connection.id == id) {
                                connection.received += piece;
                            }
                        }
                        // The same bytes are kept twice: received stays complete for the test,
                        // while m_pending is used up element by element.
                        m_pending[entry.fd] += piece;
                    }
                    m_changed.notify_all();
                    // Whole elements, cut by this service's own rule: a
                    // bodiless tag, or an open tag through its close tag.
                    for (;;) {
                        // One read can bring several elements or part of one, so this repeats
                        // until no whole element is left. The lock ends before handle(), which
                        // takes it again.
                        std::string element;
                        {
                            std::lock_guard<std::mutex> guard(m_lock);
                            std::string& pending = m_pending[entry.fd];
                            const size_t open = pending.find('<');
                            // Also ends the loop after handle() has closed the connection, since
                            // the buffer looked up for it is then empty.
                            if (open == std::string::npos) {
                                pending.clear();
                                break;
                            }
                            // Anything between elements, such as line breaks, is thrown away.
                            pending.erase(0, open);
                            const size_t close = pending.find('>');
                            if (close == std::string::npos) {
                                break;
                            }
                            size_t end = close + 1;
                            // close is at least 1 because the text now starts with the opening
                            // bracket, so the index is valid.
                            if (pending[close - 1] != '/') {
                                size_t nameEnd = 1;
                                while (nameEnd < close && pending[nameEnd] != ' ' && pending[nameEnd] != '>') {
                                    ++nameEnd;
                                }
                                // For a tag named Status followed by a space, nameEnd stops at 7
                                // and the 6 letters from 1 form the close tag.
                                const std::string closing = "</" + pending.substr(1, nameEnd - 1) + ">";
                                // The first match ends the element, so an element must not contain
                                // a child with its own name. Without a match the bytes stay for
                                // the next read.
                                const size_t found = pending.find(closing, close);
                                if (found == std::string::npos) {
                                    break;
                                }
                                end = found + closing.size();
                            }
                            element = pending.substr(0, end);
                            pending.erase(0, end);
                        }
                        handle(entry.fd, id, element);
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // A read of 0 is the peer's end or the shutdown from closeAll(). An
                    // interrupted or empty read leaves the connection for the next round.
                    closeConnection(entry.fd);
                }
            }
        }
    }
}

void ServiceSocket::accept()
{
    FUniqueFd owned(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!owned) {
        return;
    }
    // Read out now, because owned is moved into m_fds below and the number is still needed as the
    // key.
    const int fd = owned.get();
    Connection connection;
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The kernel notes these credentials when the peer connects, so they do not rest on anything
    // the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
        connection.uid = peer.uid;
        connection.gid = peer.gid;
        connection.pid = peer.pid;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        connection.id = m_nextId++;
        // The descriptor and its record are added under one lock, so other threads do not see one
        // without the other.
        m_fds[fd] = Held{std::move(owned), connection.id};
        m_connections.push_back(connection);
    }
    m_changed.notify_all();
}

void ServiceSocket::handle(int fd, int connection, const std::string& element)
{
    Request request;
    request.connection = connection;
    request.bytes = element;
    size_t at = 1;
    while (at < element.size() && element[at] != ' ' && element[at] != '>' && element[at] != '/') {
        ++at;
    }
    request.tag = element.substr(1, at - 1);
    // Marks the end of the open tag, so attributes of child elements are not taken for this one's.
    const size_t tagEnd = element.find('>');
    while (at < tagEnd) {
        const size_t equals = element.find("=\"", at);
        if (equals == std::string::npos || equals > tagEnd) {
            break;
        }
        // The name lies between the nearest space and the equals sign. In a Status tag with
        // Value="online" the space is at 7 and the equals sign at 13, giving 5 letters from 8; the
        // value is the 6 letters from 15, and the search goes on at 22.
        size_t nameStart = element.rfind(' ', equals);
        const std::string name = element.substr(nameStart + 1, equals - nameStart - 1);
        const size_t valueEnd = element.find('"', equals + 2);
        if (valueEnd == std::string::npos) {
            break;
        }
        // Decoded only after the closing quote is found, since decoding first could put a quote
        // inside the value.
        request.attributes.emplace_back(name, unescape(element.substr(equals + 2, valueEnd - equals - 2)));
        at = valueEnd + 1;
    }
    Script script;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
        if (request.tag == "RegisterAgent") {
            // Set before the script runs, so the script can already use sendToRegistered(). A
            // later registration takes over from an earlier one.
            m_registered = fd;
        }
        script = m_script;
    }
    // Waiters learn of the request before it is answered, so waitForRequests() can return before
    // the reply is written.
    m_changed.notify_all();
    // Called without the lock, so the script can use members such as requests() or sendToAll().
    if (script) {
        deliver(fd, script(request));
    }
}

void ServiceSocket::deliver(int fd, const std::vector<Reply>& replies)
{
    bool close = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Reply& reply : replies) {
            // Held bytes go in front of the next reply. m_held belongs to the service, not to a
            // connection.
            std::string bytes = m_held + reply.bytes;
            m_held.clear();
            switch (reply.mode) {
            case Reply::Whole:
                writeAllBytes(fd, bytes);
                break;
            case Reply::Split: {
                // The cut counts held bytes too and cannot pass the end. With at 0, 9 bytes go out
                // as 4 and 5. On a stream the peer may still read both parts at once.
                const size_t cut = reply.at != 0 ? std::min(bytes.size(), reply.at) : bytes.size() / 2;
                writeAllBytes(fd, bytes.substr(0, cut));
                writeAllBytes(fd, bytes.substr(cut));
                break;
            }
            case Reply::WithNext:
                // Replies held one after another add up, as bytes already starts with what was
                // held before.
                m_held = bytes;
                break;
            case Reply::Silent:
                // Takes this reply's own bytes off again and puts back what was held: with 10 held
                // and 4 new, 14 less 4 leaves the first 10.
                m_held = bytes.substr(0, bytes.size() - reply.bytes.size());
                break;
            case Reply::Close:
                writeAllBytes(fd, bytes);
                // Only noted here, because closeConnection() takes the lock held in this block.
                // Replies later in the list are still written first.
                close = true;
                break;
            }
        }
    }
    if (close) {
        closeConnection(fd);
    }
}

void ServiceSocket::closeConnection(int fd)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_fds.find(fd);
        // A descriptor that is already gone is ignored, so closing twice does no harm.
        if (found == m_fds.end()) {
            return;
        }
        for (Connection& connection : m_connections) {
            if (connection.id == found->second.id) {
                connection.open = false;
            }
        }
        // The kernel reuses descriptor numbers. Left in place, this would make the next connection
        // with the same number look registered, and its m_pending entry would start with old
        // bytes.
        if (m_registered == fd) {
            m_registered = -1;
        }
        m_fds.erase(found);  // closes it
        m_pending.erase(fd);
    }
    m_changed.notify_all();
}

}  // namespace FSpace::Testing
