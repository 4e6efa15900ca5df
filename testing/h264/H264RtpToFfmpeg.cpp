/*
 * Plays H.264 RTP packets into an ffmpeg child process over loopback UDP and returns the MD5 of
 * each frame it decodes. The calling thread sends, while a second thread blocks in runCommand
 * until ffmpeg exits. /proc/net/udp keeps the two in step: sending starts once both ports are
 * listed there, and each burst waits for an empty receive queue. The order matters: ports, SDP
 * file, ffmpeg, packets, drop count, RTCP BYE, join, and then the MD5 file.
 */
#include "H264RtpToFfmpeg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "H264Streams.h"

namespace com::morvane::h264::testkit {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait on its own, not the whole run: the limit is set anew for every burst.
constexpr auto kWaitLimit = std::chrono::seconds(20);
// Within a picture, a burst never holds more than this many packets: small packets
// cost far more receive-buffer room than their bytes.
constexpr std::size_t kBurst = 32;

// Owns one descriptor and closes it on destruction, so leaving a scope frees the port. When
// socket() fails, fd is negative and bindLoopback returns false. Copying is deleted because two
// owners would close the same descriptor.
class UdpSocket {
public:
    UdpSocket() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    // Port 0 lets the kernel choose a free port, which localPort then reads back.
    bool bindLoopback(int port)
    {
        sockaddr_in a = loopback(port);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int localPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
    }
    // True when the kernel took the whole datagram. Whether the receiver has read it shows only in
    // udpPortState.
    bool sendTo(int port, const Bytes& data) const
    {
        sockaddr_in a = loopback(port);
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a)
               == static_cast<ssize_t>(data.size());
    }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    int fd;
};

// An even port whose successor is free too (RTP and RTCP), found by binding both;
// ffmpeg binds them once they are released. -1 when none was found.
int freePortPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        UdpSocket probe;
        if (!probe.bindLoopback(0))
            return -1;
        const int port = probe.localPort() & ~1;
        if (port <= 1024)
            continue;
        UdpSocket rtp, rtcp;
        // When the kernel's choice is already even, say 40000, probe itself holds it and rtp stays
        // unbound, so only 40001 is left to test.
        if (port != probe.localPort() && !rtp.bindLoopback(port))
            continue;
        if (!rtcp.bindLoopback(port + 1))
            continue;
        // Returning destroys the sockets, which frees both ports for ffmpeg.
        return port;
    }
    return -1;
}

// Keeps the text after the last comma of each framemd5 line, without leading spaces; lines
// starting with # are headers. A file that cannot be opened gives an empty list.
std::vector<std::string> readMd5Lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string md5 = line.substr(comma + 1);
        while (!md5.empty() && md5.front() == ' ')
            md5.erase(md5.begin());
        out.push_back(md5);
    }
    return out;
}

} // namespace

// The fmtp line carries no parameter sets, so SPS and PPS must arrive in the packets. Payload type
// 105 is in the dynamic range: rtpmap has to name the codec, and the packets must carry the same
// number.
std::string rtpSdp(int port, int packetizationMode)
{
    std::ostringstream s;
    s << "v=0\r\n"
      << "o=- 0 0 IN IP4 127.0.0.1\r\n"
      << "s=kmo\r\n"
      << "c=IN IP4 127.0.0.1\r\n"
      << "t=0 0\r\n"
      << "m=video " << port << " RTP/AVP 105\r\n"
      << "a=rtpmap:105 H264/90000\r\n"
      << "a=fmtp:105 packetization-mode=" << packetizationMode << "\r\n";
    return s.str();
}

Bytes rtcpReceiverReportAndBye(uint32_t ssrc)
{
    const unsigned char s[4] = {static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
                                static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    // RR: version 2, no report blocks, type 201, length 1 (words after the first).
    // BYE: version 2, one source, type 203, length 1.
    Bytes out = {0x80, 201, 0, 1, s[0], s[1], s[2], s[3], 0x81, 203, 0, 1, s[0], s[1], s[2], s[3]};
    return out;
}

// When no line matches, found stays false and both counts stay 0, so an rxQueue of 0 alone does
// not prove that the socket exists.
UdpPortState udpPortState(int port)
{
    UdpPortState state;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode, ref, pointer;
        unsigned long drops = 0;
        fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!(fields >> ref >> pointer >> drops))
            continue;
        const auto colon = local.find(':');
        const auto split = queues.find(':');
        if (colon == std::string::npos || split == std::string::npos)
            continue;
        // Addresses are in hex: 0100007F:9C40 is port 40000. Only the port is compared, and the
        // first match wins.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port))
            continue;
        state.found = true;
        state.rxQueue = std::stoul(queues.substr(split + 1), nullptr, 16);
        state.drops = drops;
        return state;
    }
    return state;
}

RtpToFfmpegResult ffmpegRtpFrameMd5(const std::vector<std::vector<Bytes>>& pictures, int packetizationMode,
                                    const std::string& folder)
{
    RtpToFfmpegResult result;
    uint32_t ssrc = 0;
    bool haveSsrc = false;
    // Runs before the thread starts, so these returns need no join. The SSRC is bytes 8 to 11 of
    // the first packet, in network order, and is repeated in the closing RTCP packet.
    for (const auto& picture : pictures) {
        for (const Bytes& p : picture) {
            if (p.size() < 12) {
                result.error = "a packet shorter than an RTP header";
                return result;
            }
            if (!haveSsrc) {
                ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
                haveSsrc = true;
            }
        }
    }
    const int port = freePortPair();
    if (port < 0) {
        result.error = "no free UDP port pair on 127.0.0.1";
        return result;
    }
    const std::string base = folder + "/rtp-" + std::to_string(port);
    const std::string sdpPath = base + ".sdp";
    const std::string md5Path = base + ".framemd5";
    {
        // The block closes the file, and so flushes it, before ffmpeg opens it.
        std::ofstream sdp(sdpPath, std::ios::trunc);
        sdp << rtpSdp(port, packetizationMode);
        if (!sdp.good()) {
            result.error = "cannot write " + sdpPath;
            return result;
        }
    }
    // The explode and -xerror options turn a decoding error into a failed exit, and passthrough
    // keeps ffmpeg from duplicating or dropping frames to fit a rate.
    const std::string command = "ffmpeg -nostdin -y -v error -threads 1 -flags unaligned -err_detect explode"
                                " -protocol_whitelist file,udp,rtp -i '" + sdpPath
                                + "' -xerror -fps_mode passthrough -f framemd5 '" + md5Path + "'";
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread receiver([&] {
        // The receiver thread writes status and output, so the sender must not read them before
        // the join; done is the one value shared while both run.
        status = runCommand(command, &output);
        done = true;
    });

    // Waits for a condition on the port while ffmpeg runs; false on time-out or exit.
    auto await = [&](auto condition) {
        const auto limit = Clock::now() + kWaitLimit;
        while (!condition()) {
            if (done || Clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    UdpSocket sender;
    std::string error;
    if (!await([&] { return udpPortState(port).found && udpPortState(port + 1).found; })) {
        error = "ffmpeg did not open UDP ports " + std::to_string(port) + " and " + std::to_string(port + 1);
    } else {
        auto drained = [&] { return udpPortState(port).rxQueue == 0; };
        for (std::size_t k = 0; k < pictures.size() && error.empty(); ++k) {
            const auto& packets = pictures[k];
            for (std::size_t i = 0; i < packets.size() && error.empty(); ++i) {
                // A picture of 70 packets waits before packets 0, 32 and 64. After a failed wait
                // nothing more is sent.
                if (i % kBurst == 0 && !await(drained))
                    error = "ffmpeg stopped reading at picture " + std::to_string(k);
                else if (!sender.sendTo(port, packets[i]))
                    error = "sending packet " + std::to_string(i) + " of picture " + std::to_string(k) + " failed";
            }
        }
        // RTP and RTCP use separate sockets with no order between them, so the queue must be empty
        // before the BYE, or the stream could end with packets unread.
        if (error.empty() && !await(drained))
            error = "ffmpeg stopped reading after the last picture";
        // Read while ffmpeg still holds the socket; its line in /proc/net/udp goes away when
        // ffmpeg exits.
        result.drops = udpPortState(port).drops;
        // Sent even after an error, since ffmpeg needs the BYE to finish and the join below waits
        // for it.
        if (!sender.sendTo(port + 1, rtcpReceiverReportAndBye(ssrc)) && error.empty())
            error = "sending the RTCP BYE failed";
    }
    receiver.join();
    result.md5 = readMd5Lines(md5Path);
    std::remove(sdpPath.c_str());
    std::remove(md5Path.c_str());
    // The first error is kept, so a sending failure is not replaced by the exit status that
    // follows from it.
    if (error.empty() && status != 0)
        error = command + ": exit " + std::to_string(status);
    if (error.empty() && result.drops != 0)
        error = std::to_string(result.drops) + " packets dropped at ffmpeg's socket";
    if (!error.empty() && !output.empty())
        error += "\n" + output;
    result.error = error;
    return result;
}

} // namespace com::morvane::h264::testkit
