#pragma once

// ffmpeg as the receiver of our RTP packets: an SDP file describes the stream
// (payload type 105, H264/90000, the packetization mode), ffmpeg reads it
//   ffmpeg -threads 1 -protocol_whitelist file,udp,rtp -i x.sdp -f framemd5 out
// and the packets go to it over UDP on 127.0.0.1, picture by picture, each burst
// once the port's rx_queue in /proc/net/udp is back to 0, so that nothing is
// dropped. A compound RTCP packet (RR then BYE) on the next port ends the stream.
// The port's drop count is checked, so a missing picture is never a lost packet.

#include <string>
#include <vector>

#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

struct RtpToFfmpegResult {
    std::string error;             // "" when ffmpeg ran, took every packet and exited 0
    std::vector<std::string> md5;  // one per frame ffmpeg output, in order
    unsigned long drops = 0;       // of ffmpeg's RTP socket, as /proc/net/udp counts them
};

// pictures: each picture's RTP packets in sending order. folder: where the SDP and
// framemd5 files go.
RtpToFfmpegResult ffmpegRtpFrameMd5(const std::vector<std::vector<Bytes>>& pictures, int packetizationMode,
                                    const std::string& folder);

// The SDP text of a stream on port (video, RTP/AVP 105, H264/90000, the mode).
std::string rtpSdp(int port, int packetizationMode);

// The compound RTCP packet that ends a stream: an empty receiver report and a BYE,
// both for ssrc.
Bytes rtcpReceiverReportAndBye(uint32_t ssrc);

// A UDP socket of /proc/net/udp by local port: found, and its rx_queue and drops.
struct UdpPortState {
    bool found = false;
    unsigned long rxQueue = 0;
    unsigned long drops = 0;
};
UdpPortState udpPortState(int port);

} // namespace com::morvane::h264::testkit
