// The client side of the privileged helpers' socket protocol: "K71" frames
// whose five hexadecimal digits give the length of a compact JSON body, the
// connection to a helper's socket and the two requests the client makes
// directly (the helper's version and its uninstall).
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace FSpace {

// A message on the wire: a JSON object, written with its keys in byte order.
using PHMessage = nlohmann::json;

// The waits of the helper client; tests shorten them. Periods on the steady clock.
struct PHTiming {
    std::chrono::milliseconds connectRetryWait{1000};      // after each failed connection attempt
    std::chrono::milliseconds versionReceiveTimeout{2000};  // receive time-out while asking the version
    std::chrono::milliseconds downgradeWait{4000};          // after a newer helper was told to uninstall
    std::chrono::milliseconds goodbyeCloseDelay{250};       // from the goodbye message to the close
    std::chrono::milliseconds commandCompletionWait{10000}; // longest wait for "CommandCompleted"
};
PHTiming PHGetTiming();
void PHSetTiming(const PHTiming& timing);

// A failure as the handler reports it: domain "IO" for socket failures
// (code: the error number, or -102 without connection), "PH" for protocol
// failures (-101).
struct PHError {
    std::string domain;
    int32_t code = 0;
    std::string reason;
};

// Thrown by value inside a connection attempt and by the agent client.
struct PHException {
    std::string name;
    std::string reason;
};

class PHProtocolHandler;

// Told about failures and closure, on the thread that read or wrote. The
// handler has closed its connection before either call.
class PHConnectionDelegate {
public:
    virtual ~PHConnectionDelegate() = default;
    virtual void connctionFailedWithError(PHProtocolHandler& handler, const PHError& error) = 0;
    virtual void connectionClosed(PHProtocolHandler& handler) = 0;
};

// Largest body a reader accepts; a frame is at most this plus the 8-byte header.
constexpr uint32_t PHMaxBodyLength = 511;
constexpr size_t PHHeaderLength = 8;

// The body length of an 8-byte header (bytes 3 to 7, five hexadecimal
// digits); -1 when those are not five hexadecimal digits. The first three
// bytes are not looked at.
int32_t PHParseHeaderLength(const char* header);
// "K71" with the five-digit length and the body.
std::string PHBuildFrame(const std::string& body);

// Sets or clears O_NONBLOCK on fd; 0 or the error number (9 for a negative fd).
int PHSetNonBlocking(int fd, bool nonBlocking);

// Used by one thread at a time (a request's caller, or the agent client's
// event thread while that runs); conFd and closeConnection may be called
// from another thread to end a blocked read (see shutdownConnection).
class PHProtocolHandler {
public:
    PHProtocolHandler(int32_t fd, bool trace);
    virtual ~PHProtocolHandler();  // closes the connection
    PHProtocolHandler(const PHProtocolHandler&) = delete;
    PHProtocolHandler& operator=(const PHProtocolHandler&) = delete;

    void setConnection(int32_t fd);
    int32_t conFd() const { return m_conFd.load(); }
    bool isConnected() const { return m_conFd.load() >= 0; }
    void closeConnection();
    // Wakes a read blocked on the connection (it then ends as a closure)
    // without giving up the descriptor; safe from any thread.
    void shutdownConnection();
    // Counts setConnection calls, so a delayed close finds out whether the
    // connection it was meant for is still the one held.
    uint64_t connectionNumber() const { return m_connectionNumber.load(); }

    PHConnectionDelegate* delegate() const;
    // Waits for a report that another thread is making to the old delegate,
    // so that once it returns the old one is never called again and may go.
    void setDelegate(PHConnectionDelegate* delegate);
    bool traceOn() const { return m_traceOn; }
    void setTraceOn(bool on) { m_traceOn = on; }

    static PHException createIOException(const std::string& text, int32_t error);
    void reportIOError(const std::string& text, int32_t code);
    void reportError(const std::string& text, int32_t code);

    std::optional<std::string> serialize(const PHMessage& message);
    std::optional<PHMessage> deserialize(const std::string& text);
    std::optional<PHMessage> parseMessage(const std::string& text);

    bool sendMessage(const PHMessage& message);
    // One frame around a body already serialised; failures as for sendMessage.
    bool sendBody(const std::string& body);
    // The body of the message readMessage answered last, as it arrived.
    const std::string& lastBody() const { return m_lastBody; }
    // One whole message; none after a failure, which has been reported to
    // the delegate and has closed the connection.
    std::optional<PHMessage> readMessage();

private:
    enum class ReadResult { Done, End, Failed };
    ReadResult readExactly(int fd, char* buffer, size_t length, int& error);

    std::atomic<bool> m_traceOn;
    std::atomic<int32_t> m_conFd;
    // A connection a failure ended: shut down at once, closed only once no
    // read can still be using its number (see retireConnection).
    std::atomic<int32_t> m_retiredFd{-1};
    void retireConnection();
    // Held across each report: a delegate may clear itself from its handler
    // (the same thread, hence recursive).
    mutable std::recursive_mutex m_delegateLock;
    PHConnectionDelegate* m_delegate = nullptr;  // m_delegateLock
    std::atomic<uint64_t> m_connectionNumber{0};
    std::string m_lastBody;
};

class PHClientProtocolHandler : public PHProtocolHandler {
public:
    using PHProtocolHandler::PHProtocolHandler;

    // Connects to "<root prefix>/run/<bundleId>.socket" (three attempts) and
    // asks the helper's version; none when no helper answered. Sleeps on the
    // caller's thread between attempts.
    std::optional<std::string> connectPrivilegedAgent(const std::string& bundleId);
    std::optional<std::string> getAgentVersion();
    // The helper's "status" answer to the uninstall command.
    std::optional<PHMessage> uninstallAgent();

    // The socket path of a helper.
    static std::string socketPath(const std::string& bundleId);

private:
    int connectOnce(const std::string& bundleId);
};

}  // namespace FSpace
