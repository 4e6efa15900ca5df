#pragma once

// Local message channels between the programs of one machine: raw bytes
// over Unix-domain stream sockets in one system-wide folder, found by name.
// Nothing is framed: each read of up to 4096 bytes is one DataReceived.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "FUniqueFd.h"

namespace FSpace {

// Most connections a pipe server keeps at once; the ones beyond are closed as
// soon as they are accepted. The environment variable "KMO_PIPE_MAX_CLIENTS"
// (decimal, 1 to 65536), else 64. A set value (0 restores the default) takes
// precedence.
inline constexpr long FComPipeDefaultMaxClients = 64;
long FComGetPipeMaxClients();
void FComSetPipeMaxClients(long count);

class FComMessenger {
public:
    struct DataReceivedArg {
        // The connection the bytes came from: its descriptor number in
        // decimal; on the server side the target that answers it.
        FGStr<wchar_t> sender;
        // The bytes of one read (1 to 4096), owned.
        TFBinary<unsigned char> data;
    };

    template <class T>
    class DataReceivedDelegate : public FEventDelegate<T, FComMessenger, DataReceivedArg> {
    public:
        DataReceivedDelegate(T* object, void (T::*method)(FComMessenger*, DataReceivedArg&)) noexcept
            : FEventDelegate<T, FComMessenger, DataReceivedArg>(object, method)
        {
        }
        DataReceivedDelegate* clone() const override { return new DataReceivedDelegate(*this); }
    };

    template <class T>
    class ReadErrorDelegate : public FEventDelegate<T, FComMessenger, int> {
    public:
        ReadErrorDelegate(T* object, void (T::*method)(FComMessenger*, int&)) noexcept
            : FEventDelegate<T, FComMessenger, int>(object, method)
        {
        }
        ReadErrorDelegate* clone() const override { return new ReadErrorDelegate(*this); }
    };

    // Results beside the system's error numbers.
    static constexpr int ErrorNoConnection = static_cast<int>(0x80000000u);
    static constexpr int ErrorInvalidState = static_cast<int>(0x80000001u);
    // The error a peer's close is reported with (the value of ECONNRESET on
    // the platform the service protocol was defined on).
    static constexpr int ErrorPeerClosed = 54;

    FComMessenger() = default;
    FComMessenger(const FComMessenger&) = delete;
    FComMessenger& operator=(const FComMessenger&) = delete;
    virtual ~FComMessenger() = default;

    // 0 or a system error.
    virtual int open(const wchar_t* name) = 0;
    virtual int close() = 0;
    virtual int beginReceive() = 0;
    virtual int endReceive() = 0;
    virtual bool isReceiving() = 0;
    virtual int send(const wchar_t* target, const unsigned char* data, long length, long& written) = 0;

    // The calling thread's errno.
    static int ThreadGetLastError();

    FEvent<FComMessenger, DataReceivedArg> DataReceived;
    FEvent<FComMessenger, int> ReadError;
};

// The pipe on Unix-domain sockets. The server side listens and serves any
// number of connections, each read on a thread of its own; the client side
// connects and reads on one thread. Events are raised on those threads
// without the pipe lock held.
//
// Do not call close or endReceive from a handler of the server side while
// other connections may be raising: they wait for the event's lock that the
// handler holds, and endReceive joins their threads.
class FComMessengerPipe : public FComMessenger, protected FThreadLock_T<pthread_mutex_t> {
public:
    enum State { Starting = 0, Receiving = 1, Stopping = 2, Idle = 3 };

    // The folder of the sockets, below the root prefix.
    static constexpr const char* PipeFolder = "/run/kalmo/pipes";
    // The longest socket path the address structure takes.
    static constexpr long MaxPathLength = 103;

    // second is kept and has no effect.
    FComMessengerPipe(bool server, bool second);
    ~FComMessengerPipe() override;

    int open(const wchar_t* name) override;
    // endReceive, then joins the worker thread and forgets the name.
    int close() override;
    // 0, ErrorNoConnection when the thread could not start, ErrorInvalidState
    // when not idle.
    int beginReceive() override;
    // Stops the loops without an event; every descriptor is closed once the
    // thread that reads it has returned and no send still writes to it.
    int endReceive() override;
    bool isReceiving() override;
    // Client side: one write, never continued; written gets the count the
    // system took. Server side: the leading digits of target select the
    // connection (ErrorNoConnection when none has that number); an empty
    // target writes to every connection at once and ignores failures. A
    // connection that has not taken the whole message within the timing
    // profile's pipe send time-out is dropped (ETIMEDOUT; its reader raises
    // ReadError with it); written gets the length once a whole message went.
    int send(const wchar_t* target, const unsigned char* data, long length, long& written) override;

    // Server side: the peer of the connection named by the leading digits
    // of sender, as the system reported it when the connection was accepted.
    bool PeerCredentials(const wchar_t* sender, uid_t& uid, gid_t& gid, pid_t& pid);

    // Server side, before beginReceive: a pipe that root serves to every
    // local user. A connection that has sent nothing within the timing
    // profile's pipeFirstDataMs is closed, and every uid but root holds at
    // most a quarter of the connections (at least one), so that one user
    // cannot take the room the others need. Each connection refused or
    // closed for this is logged once.
    void guardConnections(bool on);

    bool hasName(const wchar_t* name);
    // The socket path of a pipe; with create the folder is made first.
    static FGStr<char> pipeFullPath(const wchar_t* name, bool create);
    // The socket folder under the current root prefix.
    static FGStr<char> pipeFolder();

    int openOnServer(const wchar_t* name);
    // Connects only when every folder down to the socket folder belongs to
    // root or the service's owner (root; under a root prefix, the owner of
    // the prefix folder) and is writable by nobody else, and the listener
    // runs as that owner; otherwise ECONNREFUSED. A missing folder is
    // ENOENT, as nobody listens.
    int openOnClient(const wchar_t* name);

private:
    // One socket: the listening or connected socket, or an accepted
    // connection. The descriptor is closed when the last holder lets go:
    // the messenger's table, the thread that reads it and every send in
    // progress each hold a reference.
    struct Channel {
        explicit Channel(FUniqueFd socket) : fd(socket.get()), owned(std::move(socket)) {}
        ~Channel();
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        // Wakes the reader (read returns 0, accept fails) without closing.
        void wake() noexcept;
        // Ends the connection for a reason of ours: its reader raises
        // ReadError with error instead of the peer's close.
        void drop(int error) noexcept;

        const int fd;
        const FUniqueFd owned;
        // Set before a wake that ends the channel on purpose: its reader
        // then ends without an event.
        std::atomic<bool> ending{false};
        std::atomic<int> dropError{0};
        // One message at a time, so messages of two senders never
        // interleave; held from a message's first byte to its last.
        std::mutex writeLock;
        bool hasCredentials = false;
        uid_t uid = 0;
        gid_t gid = 0;
        pid_t pid = 0;
        FThread_T<pthread_t*> thread;
    };
    using ChannelRef = FRef<Channel>;

    static int openSocket(FUniqueFd& socket);
    static bool parseTarget(const wchar_t* target, int& number);
    static int writeTo(Channel& channel, const unsigned char* data, long length, long& written);

    // One message to one connection of the server side.
    struct Delivery {
        explicit Delivery(const ChannelRef& channel) : channel(channel) {}
        ChannelRef channel;
        long done = 0;
        bool locked = false;
        int result = -1;  // -1 while under way, then 0 or an error
    };
    // Writes the message to every delivery's connection side by side,
    // without blocking on any one of them, until each is written, failed,
    // or the deadline has passed (ETIMEDOUT: a connection left half written
    // is dropped, one whose write lock stayed taken is left alone).
    static void deliver(std::vector<Delivery>& deliveries, const unsigned char* data, long length,
                        std::chrono::steady_clock::time_point deadline);

    bool stopRequested();
    void threadRead(ChannelRef listener);
    void threadPipeRead(ChannelRef channel, bool server);
    // Whether the connection has bytes (or an end) before the first-data deadline.
    bool firstDataArrives(Channel& channel);
    // Raises the connection's data until it ends, then its error unless it was ended on purpose.
    void readLoop(Channel& channel, unsigned char* buffer);
    void setState(int state);

    bool m_server;
    [[maybe_unused]] bool m_second;
    bool m_guarded = false;
    FGStr<wchar_t> m_name;
    ChannelRef m_socket;
    int m_state = Idle;
    FThreadCondition_T<F_COND_HANDLE> m_stop;
    FThread_T<pthread_t*> m_worker;
    FMap<int, ChannelRef> m_connections;
};

}  // namespace FSpace
