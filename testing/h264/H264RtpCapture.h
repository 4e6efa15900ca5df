#pragma once

// Captures the RTP packets that ffmpeg's RTP muxer sends for an Annex B stream:
// a UDP socket on 127.0.0.1 receives
//   ffmpeg -re -i s.264 -c:v copy -f rtp [-pkt_size N] rtp://127.0.0.1:PORT
// and the capture checks that no sequence number is missing.

#include <string>
#include <vector>

#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

struct RtpCaptureResult {
    bool ok = false;
    std::string error;
    std::vector<Bytes> packets;  // in arrival order
};

// packetSize 0 keeps the muxer's default.
RtpCaptureResult captureRtp(const std::string& annexBPath, int packetSize);

} // namespace com::morvane::h264::testkit
