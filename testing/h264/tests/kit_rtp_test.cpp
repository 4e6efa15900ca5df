// The RTP-to-ffmpeg kit: its SDP and RTCP bytes by hand, the /proc/net/udp reading
// against a socket of our own, and ffmpeg receiving a stream of ffmpeg's own RTP
// muxer (an independent packetizer) to the frames ffmpeg decodes from the file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "H264DecodeOracle.h"
#include "H264RtpCapture.h"
#include "H264RtpToFfmpeg.h"
#include "H264Streams.h"

using namespace com::morvane::h264::testkit;

TEST(KitRtp, SdpAndRtcpBytes)
{
    EXPECT_EQ(rtpSdp(5004, 1),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=kmo\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=video 5004 RTP/AVP 105\r\na=rtpmap:105 H264/90000\r\na=fmtp:105 packetization-mode=1\r\n");
    // RFC 3550 6.4.2 and 6.6: V=2, count, type, length in 32-bit words minus one.
    EXPECT_EQ(rtcpReceiverReportAndBye(0x01020304u),
              (Bytes{0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 203, 0, 1, 1, 2, 3, 4}));
}

TEST(KitRtp, UdpPortStateFollowsTheReceiveQueue)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    UdpPortState s = udpPortState(port);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.rxQueue, 0u);
    EXPECT_EQ(s.drops, 0u);
    const unsigned char data[100] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 100);
    EXPECT_GE(udpPortState(port).rxQueue, 300u) << "three datagrams queued";
    unsigned char buf[200];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 100);
    EXPECT_EQ(udpPortState(port).rxQueue, 0u);

    // A receive buffer far too small for what arrives: the kernel drops, and the
    // drop column counts it.
    int small = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const unsigned char big[1000] = {};
    for (int i = 0; i < 50; ++i)
        sendto(fd, big, sizeof big, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_GT(udpPortState(port).drops, 0u);
    close(fd);
    EXPECT_FALSE(udpPortState(port).found);
}

// The packets of ffmpeg's own RTP muxer (mode 1, FU-A at 200 bytes; payload type set
// to 105), sent back to
// ffmpeg through the kit, give the frames ffmpeg decodes from the file.
TEST(KitRtp, FfmpegReceivesItsOwnMuxersPackets)
{
    ASSERT_TRUE(H264StreamMaker::toolsAvailable());
    StreamRecipe r;
    r.source = "testsrc2";
    r.width = 176;
    r.height = 144;
    r.frames = 5;
    H264StreamMaker& maker = H264StreamMaker::shared();
    const std::string path = maker.make(r);
    ASSERT_FALSE(path.empty()) << maker.lastError();
    const std::vector<std::string> expected = ffmpegFrameMd5(path);
    ASSERT_EQ(expected.size(), 5u);
    const RtpCaptureResult captured = captureRtp(path, 200);
    ASSERT_TRUE(captured.ok) << captured.error;
    // A picture ends at the packet with the marker.
    std::vector<std::vector<Bytes>> pictures(1);
    for (Bytes p : captured.packets) {
        p[1] = static_cast<unsigned char>((p[1] & 0x80) | 105);  // the SDP's payload type
        pictures.back().push_back(p);
        if ((p[1] & 0x80) != 0)
            pictures.emplace_back();
    }
    if (pictures.back().empty())
        pictures.pop_back();
    const RtpToFfmpegResult got = ffmpegRtpFrameMd5(pictures, 1, maker.folder());
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.drops, 0u);
    EXPECT_EQ(compareMd5Lists(expected, got.md5, "ffmpeg over RTP"), "");
}
