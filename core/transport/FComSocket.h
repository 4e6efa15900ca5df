#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>

#include "FTypeString.h"

struct hostent;

namespace FSpace {

enum FComSocketMode : int {
    FComSocketModeStream = 1,
    FComSocketModeDatagram = 2,  // every other value makes a stream socket
};

// An address and port pair of the datagram operations. The address is in
// network byte order for both receiveFrom and sendTo; the port in host order.
template <int Family, class A, class P>
struct FComEndPoint {
    A address{};
    P port{};
};

using FComEndPoint4 = FComEndPoint<4, unsigned int, unsigned short>;

// One IPv4 BSD socket. Every operation is a synchronous call of the caller's
// thread and takes no lock. One thread may wait in select or receive while
// another sends or shuts the socket down; the descriptor is atomic for that.
// A descriptor is closed only once no other thread can still use it: on Linux
// closing does not wake a thread blocked on it, and the number is reused at
// once. Shut it down to wake such threads.
class FComSocket {
public:
    FComSocket();
    FComSocket(const FComSocket&) = delete;
    FComSocket& operator=(const FComSocket&) = delete;

    // The first address of the entry's list; 0 without one.
    virtual unsigned int Hostent2IP(hostent* entry);
    virtual FGStr<char> Hostent2Name(hostent* entry);
    virtual bool connect(const sockaddr_in* address, unsigned int timeoutMs, int& error);
    // New socket addresses that the caller frees with delete.
    virtual sockaddr_in* resolve(const wchar_t* host, unsigned short port);
    virtual sockaddr_in* resolve(const char* host, unsigned short port);
    virtual sockaddr_in* resolve(unsigned int address, unsigned short port);
    virtual bool bind(const sockaddr_in* address);
    virtual int socket() const;
    virtual bool Blocking() const;
    // The result of the fcntl call that failed or of the final one.
    virtual int Blocking(bool on);
    virtual ~FComSocket();
    // Creates the socket; true in every case (socket() is -1 on failure).
    virtual bool setType(FComSocketMode mode);
    virtual bool bind(unsigned int address, unsigned short port);
    virtual bool listen(int backlog);
    virtual bool accept(int listeningDescriptor);
    virtual bool accept(FComSocket* listener);
    virtual bool close();
    virtual int receive(char* buffer, int size, int& error, int flags);
    virtual int receiveFrom(char* buffer, int size, FComEndPoint4& from, int& error, int flags);
    virtual int peek(char* buffer, int size);
    virtual int send(const char* data, int length, int& error, int flags);
    // One send of count pieces in order, as send does for one.
    virtual int sendPieces(const iovec* pieces, int count, int& error, int flags);
    virtual int sendTo(const char* data, int length, const FComEndPoint4& to, int& error, int flags);
    // flags: 1 readable, 2 writable, 4 exceptional. Result: those bits that
    // are ready, 0 on time-out or without descriptor, 8 when the wait failed.
    virtual unsigned int select(unsigned int flags, unsigned int timeoutMs);
    virtual unsigned int selectEx(unsigned int flags, unsigned int timeoutMs);
    virtual bool shutdown(unsigned int how, int& error);
    virtual bool setRecvTimeout(int seconds);
    virtual bool setSendTimeout(int seconds);
    virtual bool setNoDelay(bool on);
    // 0, or errno on failure.
    virtual int getOption(int level, int option, void* value, long& length);
    virtual int setOption(int level, int option, const void* value, long length);
    // Network byte order; 0 when the text gives no address. A text that
    // begins with a letter is a host name, any other one a numeric address.
    virtual unsigned int hostname2IP(const wchar_t* name);
    virtual unsigned int hostname2IP(const char* name);
    // Reverse lookup; empty when it finds nothing.
    virtual FGStr<wchar_t> IP2hostwname(unsigned int address);
    virtual FGStr<char> IP2hostcname(unsigned int address);

    // False without touching error when the host gives no address.
    bool connect(const wchar_t* host, unsigned short port, int& error, unsigned int timeoutMs);
    bool bind(const wchar_t* host, unsigned short port);
    bool listen();
    bool shutdown(unsigned int how);
    bool shutdown();
    FGStr<wchar_t> Host() const;
    unsigned short Port() const;

private:
    std::atomic<int> m_iDescriptor{-1};
    unsigned short m_usPort = 0;
    FGStr<wchar_t> m_strHost;
    bool m_bBlocking = true;
};

}  // namespace FSpace
