/*
 * Carries JSON objects over a Unix stream socket, as frames of a hexadecimal length header and a
 * body. Sending runs from sendMessage through serialize to sendBody, reading from readMessage
 * through readExactly to parseMessage. An I/O or parse failure retires the descriptor first and
 * then tells the delegate. Descriptor numbers are held in atomics and swapped out before they are
 * closed, since threads share them. The client part connects to a helper, checks the owner of its
 * folder and process, and asks for its version.
 */
#include "PHProtocolHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FTimingSetting.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

// A local static is built at first use, so the setting is ready even for a caller that runs during
// static initialization.
FTimingSetting<PHTiming>& timingSetting()
{
    static FTimingSetting<PHTiming> setting;
    return setting;
}

// The longest socket path: sockaddr_un's 108 bytes as the protocol has
// always limited them.
constexpr size_t MaxSocketPath = 103;

// 2500 ms become 2 s and 500000 us. Zero removes the limit; with a limit, a read that runs out of
// time fails with EAGAIN.
bool setReceiveTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) == 0;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// For the trace only: blanks inside JSON strings go as well. The cast is needed because isspace is
// undefined for negative char values.
std::string withoutWhiteSpace(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            result.push_back(c);
        }
    }
    return result;
}

// The owner a helper's socket folder and the helper itself must have: root
// on an installed system, the caller on a test root.
uid_t expectedOwner()
{
    return FSysRoot::prefix().isEmpty() ? 0 : ::geteuid();
}

}  // namespace

PHTiming PHGetTiming()
{
    return timingSetting().get();
}

void PHSetTiming(const PHTiming& timing)
{
    timingSetting().set(timing);
}

// Passes over the first three characters and reads the rest as hexadecimal: "K7100A3F" gives 0xA3F
// = 2623. A character that is no digit gives -1, which readMessage refuses along with 0. The
// header needs no terminating null.
int32_t PHParseHeaderLength(const char* header)
{
    int32_t length = 0;
    for (size_t i = 3; i < PHHeaderLength; ++i) {
        const int digit = hexDigit(header[i]);
        if (digit < 0) {
            return -1;
        }
        length = length * 16 + digit;
    }
    return length;
}

// A body of 300 bytes (0x12C) is sent as "K710012C" followed by the body.
std::string PHBuildFrame(const std::string& body)
{
    char header[16];
    std::snprintf(header, sizeof(header), "K71%05X", static_cast<unsigned>(body.size()));
    return header + body;
}

// Returns 0 or the errno value, and leaves the flags alone when the mode is already the wanted
// one.
int PHSetNonBlocking(int fd, bool nonBlocking)
{
    if (fd < 0) {
        return EBADF;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    int error = 0;
    if (flags < 0) {
        error = errno;
    } else if (((flags & O_NONBLOCK) != 0) != nonBlocking) {
        if (::fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        CNSLog("Failed to set blocking mode: %d for fd: %d, error: %d", nonBlocking ? 0 : 1, fd, error);
    }
    return error;
}

PHProtocolHandler::PHProtocolHandler(int32_t fd, bool trace) : m_traceOn(trace), m_conFd(fd) {}

PHProtocolHandler::~PHProtocolHandler()
{
    closeConnection();
}

namespace {

void closeHeld(std::atomic<int32_t>& held)
{
    // The exchange hands the number to one caller only. Closing it twice could hit an unrelated
    // descriptor that got the same number in between.
    const int32_t fd = held.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

// Takes ownership of fd, which may be -1 for no connection. No thread may still be reading the
// previous or the retired descriptor, as both are closed here.
void PHProtocolHandler::setConnection(int32_t fd)
{
    const int32_t old = m_conFd.exchange(fd);
    // Setting the same descriptor again must not close it.
    if (old >= 0 && old != fd) {
        ::close(old);
    }
    closeHeld(m_retiredFd);
    m_connectionNumber.fetch_add(1);
}

// Closes at once, so it is for the time when no other thread uses the descriptor;
// shutdownConnection and retireConnection are for when one may.
void PHProtocolHandler::closeConnection()
{
    closeHeld(m_conFd);
    closeHeld(m_retiredFd);
}

// A send that fails may run beside the event thread's read of the same
// connection: closing it there would let that read go on under a number the
// next descriptor gets. Shut down, it ends the read, and it is closed with the
// next connection or the handler's end, which come after that thread.
void PHProtocolHandler::retireConnection()
{
    const int32_t fd = m_conFd.exchange(-1);
    if (fd < 0) {
        return;
    }
    ::shutdown(fd, SHUT_RDWR);
    const int32_t older = m_retiredFd.exchange(fd);
    if (older >= 0) {
        ::close(older);
    }
}

// Keeps the descriptor open and in place. A read blocked on it in another thread gets the end of
// the stream, and readMessage then reports EPIPE, which the delegate hears as connectionClosed.
void PHProtocolHandler::shutdownConnection()
{
    const int32_t fd = m_conFd.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

PHException PHProtocolHandler::createIOException(const std::string& text, int32_t error)
{
    return PHException{"IOException", text + ", error: " + std::to_string(error)};
}

PHConnectionDelegate* PHProtocolHandler::delegate() const
{
    std::lock_guard<std::recursive_mutex> guard(m_delegateLock);
    return m_delegate;
}

// Reports hold this lock while they call the delegate. When another thread's setDelegate(nullptr)
// returns, no report is still inside the old delegate, which may then be destroyed. The lock is
// recursive so that a delegate can call back in from a report.
void PHProtocolHandler::setDelegate(PHConnectionDelegate* delegate)
{
    std::lock_guard<std::recursive_mutex> guard(m_delegateLock);
    m_delegate = delegate;
}

void PHProtocolHandler::reportIOError(const std::string& text, int32_t code)
{
    // Retired before the delegate is called, so that the delegate already finds the connection
    // gone.
    retireConnection();
    std::lock_guard<std::recursive_mutex> guard(m_delegateLock);
    if (m_delegate == nullptr) {
        return;
    }
    // EPIPE stands for a peer that closed, whether a send failed or a read met the end of the
    // stream. Other codes, the negative ones of this class included, are failures.
    if (code == EPIPE) {
        m_delegate->connectionClosed(*this);
    } else {
        m_delegate->connctionFailedWithError(*this, PHError{"IO", code, text + ", error: " + std::to_string(code)});
    }
}

void PHProtocolHandler::reportError(const std::string& text, int32_t code)
{
    retireConnection();
    std::lock_guard<std::recursive_mutex> guard(m_delegateLock);
    if (m_delegate != nullptr) {
        m_delegate->connctionFailedWithError(*this, PHError{"PH", code, text});
    }
}

std::optional<std::string> PHProtocolHandler::serialize(const PHMessage& message)
{
    try {
        // dump throws when a string in the message is not valid UTF-8.
        return message.dump();
    } catch (const nlohmann::json::exception& error) {
        CNSLog("PHProtocolHandler: Failed to serialize msg, error: %s", error.what());
        return std::nullopt;
    }
}

std::optional<PHMessage> PHProtocolHandler::deserialize(const std::string& text)
{
    // With exceptions turned off, parse marks bad input as discarded instead of throwing.
    PHMessage message = PHMessage::parse(text, nullptr, false);
    if (message.is_discarded()) {
        CNSLog("PHProtocolHandler: Failed to deserialize JSON message: %s, error: %s", text.c_str(), "not JSON");
        return std::nullopt;
    }
    // Callers read keys: anything but an object is as unusable as no JSON.
    if (!message.is_object()) {
        CNSLog("PHProtocolHandler: Failed to deserialize JSON message: %s, error: %s", text.c_str(), "not an object");
        return std::nullopt;
    }
    return message;
}

// A body that cannot be used ends the connection, through reportError.
std::optional<PHMessage> PHProtocolHandler::parseMessage(const std::string& text)
{
    std::optional<PHMessage> message = deserialize(text);
    if (!message) {
        CNSLog("Failed to parse message: %s", text.c_str());
        reportError("Failed to deserialize message", -101);
    }
    return message;
}

bool PHProtocolHandler::sendMessage(const PHMessage& message)
{
    if (!isConnected()) {
        reportIOError("Can't send message, not connected", -102);
        return false;
    }
    // A message that is no object or cannot be serialized returns false but leaves the connection
    // open and the delegate uninformed, unlike a failed send.
    const std::optional<std::string> body = message.is_object() ? serialize(message) : std::nullopt;
    if (!body) {
        return false;
    }
    return sendBody(*body);
}

bool PHProtocolHandler::sendBody(const std::string& body)
{
    if (!isConnected()) {
        reportIOError("Can't send message, not connected", -102);
        return false;
    }
    const std::string frame = PHBuildFrame(body);
    if (traceOn()) {
        CNSLog("Sending Message: %s", body.c_str());
    }
    // Taken once, so that a frame is not split over two connections when the descriptor is
    // replaced during the loop.
    const int fd = conFd();
    size_t sent = 0;
    while (sent < frame.size()) {
        // The kernel may take part of a frame: after 600 of 1000 bytes the next round sends the
        // remaining 400. MSG_NOSIGNAL turns a closed peer into EPIPE, where SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int error = n == 0 ? EPIPE : errno;
        reportIOError("Failed to send message: " + body, error);
        return false;
    }
    return true;
}

// Loops because a stream may deliver a frame in pieces. End also covers a stream that stops
// halfway, and error is set only with Failed.
PHProtocolHandler::ReadResult PHProtocolHandler::readExactly(int fd, char* buffer, size_t length, int& error)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return ReadResult::End;
        } else if (errno != EINTR) {
            error = errno;
            return ReadResult::Failed;
        }
    }
    return ReadResult::Done;
}

// Blocks until a whole frame is there, so one thread at a time may read a connection: two readers
// would each take parts of the other's frame.
std::optional<PHMessage> PHProtocolHandler::readMessage()
{
    if (!isConnected()) {
        reportIOError("PHProtocolhandler connection closed", -102);
        return std::nullopt;
    }
    // A body that is no JSON object has closed the connection; the next
    // round then ends on the missing descriptor.
    for (;;) {
        const int fd = conFd();
        char header[PHHeaderLength];
        int error = 0;
        ReadResult result = readExactly(fd, header, sizeof(header), error);
        if (result == ReadResult::End) {
            reportIOError("PHProtocolhandler connection closed", EPIPE);
            return std::nullopt;
        }
        if (result == ReadResult::Failed) {
            CNSLog("PHProtocolhandler Read failed: %d", error);
            reportIOError("Failed to read message header", error);
            return std::nullopt;
        }
        const int32_t length = PHParseHeaderLength(header);
        // Tested before the buffer is allocated, so the header cannot ask for more than
        // PHMaxBodyLength. After a bad length the start of the next frame is unknown, hence the
        // connection is given up.
        if (length < 1 || length > static_cast<int32_t>(PHMaxBodyLength)) {
            reportError("Invalid message size: " + std::to_string(length), -101);
            return std::nullopt;
        }
        std::string body(static_cast<size_t>(length), '\0');
        result = readExactly(fd, body.data(), body.size(), error);
        if (result != ReadResult::Done) {
            reportIOError("Failed to read message body", result == ReadResult::End ? EPIPE : error);
            return std::nullopt;
        }
        if (traceOn()) {
            CNSLog("Received Message: %s", withoutWhiteSpace(body).c_str());
        }
        if (std::optional<PHMessage> message = parseMessage(body)) {
            // Kept as received, because dumping the parsed message again could change blanks or
            // key order; the "bye" echo needs the same bytes. The parsed message has its own
            // copies, so the body can be moved.
            m_lastBody = std::move(body);
            return message;
        }
    }
}

std::string PHClientProtocolHandler::socketPath(const std::string& bundleId)
{
    return std::string(FSysRoot::path("/run/").c_str()) + bundleId + ".socket";
}

// Returns a connected descriptor that the caller must close, or -1. Until release the socket
// belongs to FUniqueFd, which closes it on the early return and on a throw; the exceptions thrown
// here are logged and go no further.
int PHClientProtocolHandler::connectOnce(const std::string& bundleId)
{
    FUniqueFd socket;
    try {
        socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = socket.get();
        if (!socket) {
            throw createIOException("Failed to create Unix domain socket", errno);
        }
        if (PHSetNonBlocking(fd, false) != 0) {
            return -1;
        }
        const std::string path = socketPath(bundleId);
        // This also guards the memcpy below: 103 characters and the null take 104 of the 108 bytes
        // in sun_path.
        if (path.size() > MaxSocketPath) {
            throw createIOException("Bundle name too long for Unix domain socket name", ENAMETOOLONG);
        }
        // Keystrokes go to whoever listens here: only a folder that nobody
        // but its owner can change, and a helper run by that owner.
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        struct stat status{};
        if (::stat(folder.c_str(), &status) != 0) {
            throw createIOException("Failed to connect Unix domain socket", errno);
        }
        const uid_t owner = expectedOwner();
        if (status.st_uid != owner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            throw createIOException("Failed to connect Unix domain socket", EPERM);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Counts the family field, the path and its null: 2 + 20 + 1 = 23 for a path of 20
        // characters.
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw createIOException("Failed to connect Unix domain socket", errno);
        }
        ucred peer{};
        socklen_t peerSize = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
            throw createIOException("Failed to connect Unix domain socket", errno);
        }
        // The folder's owner limits who can put a socket there; the kernel's credentials tell who
        // is listening on it.
        if (peer.uid != owner) {
            throw createIOException("Failed to connect Unix domain socket", EPERM);
        }
        // Set before the first read, so that a helper which accepts but stays silent cannot block
        // the version question for good.
        if (!setReceiveTimeout(fd, PHGetTiming().versionReceiveTimeout)) {
            throw createIOException("failed to set socket receive timeout", errno);
        }
        return socket.release();
    } catch (const PHException& exception) {
        CNSLog("%s: %s", exception.name.c_str(), exception.reason.c_str());
        return -1;
    }
}

// No version does not mean no connection: a helper whose answer lacks a version text stays
// connected. Callers that need to know must ask isConnected.
std::optional<std::string> PHClientProtocolHandler::connectPrivilegedAgent(const std::string& bundleId)
{
    int fd = -1;
    for (int attempt = 1; attempt <= 3 && fd < 0; ++attempt) {
        fd = connectOnce(bundleId);
        if (fd < 0) {
            std::this_thread::sleep_for(PHGetTiming().connectRetryWait);
            if (attempt < 3) {
                CNSLog("Retrying to connect PrivilegedAgent...");
            }
        }
    }
    // After three failures this sets -1, dropping any earlier connection. The version question
    // then fails in sendMessage, and that is how the delegate learns of it, with code -102.
    setConnection(fd);
    std::optional<std::string> version = getAgentVersion();
    if (isConnected()) {
        // From here on reads wait without limit, as messages may be far apart.
        if (!setReceiveTimeout(conFd(), std::chrono::milliseconds(0))) {
            CNSLog("failed to reset socket receive timeout: %d", errno);
        }
        CNSLog("Connection to PrivilegedAgent established");
    }
    return version;
}

// Takes the next message as the answer, so it must run before another thread starts reading this
// connection.
std::optional<std::string> PHClientProtocolHandler::getAgentVersion()
{
    if (!sendMessage(PHMessage{{"Ctrl", "getVersion"}})) {
        return std::nullopt;
    }
    const std::optional<PHMessage> answer = readMessage();
    if (!answer) {
        return std::nullopt;
    }
    const auto found = answer->find("version");
    if (found == answer->end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<PHMessage> PHClientProtocolHandler::uninstallAgent()
{
    if (!sendMessage(PHMessage{{"Cmd", "UninstallInstallerAgent"}})) {
        return std::nullopt;
    }
    const std::optional<PHMessage> answer = readMessage();
    if (!answer) {
        return std::nullopt;
    }
    // The status is handed on as the JSON value it is; none means that the exchange failed or the
    // answer had no such key.
    const auto found = answer->find("status");
    if (found == answer->end()) {
        return std::nullopt;
    }
    return *found;
}

}  // namespace FSpace
