/*
 * Lets ffmpeg send a file as RTP to a loopback UDP socket and collects the datagrams in arrival
 * order. A second thread runs the command while the calling thread drains the socket. After the
 * join, the exit status and the sequence numbers decide whether the capture is complete.
 */
#include "H264RtpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "H264Streams.h"

namespace com::morvane::h264::testkit {

namespace {
// Closes the descriptor on every return path of the capture.
class Socket {
public:
    Socket() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};
} // namespace

RtpCaptureResult captureRtp(const std::string& path, int packetSize)
{
    RtpCaptureResult result;
    Socket sock;
    if (sock.fd < 0) {
        result.error = "socket";
        return result;
    }
    // Asks for 8 MiB of queue, so that bursts can wait between reads.
    int buffer = 8 << 20;
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, so the system picks a free one and getsockname reads it back.
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || getsockname(sock.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        result.error = "bind";
        return result;
    }
    const int port = ntohs(addr.sin_port);
    std::string command = "ffmpeg -nostdin -v error -re -i '" + path + "' -c:v copy -f rtp";
    if (packetSize > 0)
        command += " -pkt_size " + std::to_string(packetSize);
    command += " rtp://127.0.0.1:" + std::to_string(port);

    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread sender([&] {
        // status and output are plain variables, read only after the join.
        status = runCommand(command, &output);
        done = true;
    });
    auto receive = [&](int timeoutMs) {
        pollfd p{sock.fd, POLLIN, 0};
        while (poll(&p, 1, timeoutMs) > 0) {
            // Large enough for any UDP datagram, so none is cut short.
            unsigned char buf[65536];
            const ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
            if (n > 0)
                result.packets.emplace_back(buf, buf + n);
            // Only the first poll waits; later ones just empty the queue.
            timeoutMs = 0;
        }
    };
    while (!done)
        receive(50);
    sender.join();
    receive(0);  // loopback datagrams are queued before the sender returns

    if (status != 0) {
        result.error = command + "\n" + output;
        return result;
    }
    for (std::size_t i = 1; i < result.packets.size(); ++i) {
        const Bytes& a = result.packets[i - 1];
        const Bytes& b = result.packets[i];
        if (a.size() < 12 || b.size() < 12) {
            result.error = "short packet";
            return result;
        }
        const unsigned sa = (unsigned(a[2]) << 8) | a[3];
        const unsigned sb = (unsigned(b[2]) << 8) | b[3];
        // Sequence numbers are 16 bits wide, so 65535 is rightly followed by 0.
        if (((sa + 1) & 0xFFFF) != sb) {
            result.error = "sequence number missing after " + std::to_string(sa);
            return result;
        }
    }
    result.ok = !result.packets.empty();
    if (!result.ok)
        result.error = "no packets";
    return result;
}

} // namespace com::morvane::h264::testkit
