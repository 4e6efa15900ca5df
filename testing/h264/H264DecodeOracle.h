#pragma once

// The decoder's oracle and comparator: ffmpeg's per-frame MD5 list and raw YUV of a
// stream, our decoder's frames of the same stream fed in any framing, and the first
// difference between the two told as frame, plane and macroblock with that
// macroblock's type and QP.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "H264BitWriter.h"
#include "IFCodec.h"

namespace com::morvane::h264::testkit {

// What ffmpeg makes of a stream: one MD5 (hex) per output frame, in output order.
// ffmpeg -threads 1 -flags unaligned -err_detect explode -i s.264 -xerror
//   -fps_mode passthrough -f framemd5 -
// (without -flags unaligned ffmpeg narrows a left crop to keep alignment). A decode
// error fails the run (empty list, error set) instead of being concealed.
std::vector<std::string> ffmpegFrameMd5(const std::string& streamPath, std::string* error = nullptr);
// The same frames as packed 4:2:0 samples, one frame after the other, each at its
// own size when the size changes (-autoscale 0).
Bytes ffmpegRawYuv(const std::string& streamPath, std::string* error = nullptr);
// The same, and each frame's cropped width and height in output order (ffmpeg's
// showinfo filter in the same run).
Bytes ffmpegRawYuv(const std::string& streamPath, std::vector<std::pair<int, int>>& sizes, std::string* error = nullptr);

struct DecodedFrame {
    int frameType = 0;
    int status = 0;
    int width = 0;
    int height = 0;
    int poc = 0;
    int timestamp = 0;
    int seqNum = 0;
    Bytes yuv;         // packed Y, U, V
    std::string md5;   // of yuv, lower-case hex
    int decodeIndex = -1;  // picture in decoding order, when known
};

// A delivered picture as DecodeRun keeps it (decodeIndex left unknown).
DecodedFrame decodedFrame(const SFrameInfo& info);

struct DecodeRun {
    std::vector<DecodedFrame> frames;
    std::vector<int> codes;  // DecodePacket's result per packet (the final flush included)
    int firstError() const;
};

std::string md5Hex(const Bytes& data);

// The picture's cropped planes packed Y, U, V (width x height, then two planes of
// ((width + 1) / 2) x ((height + 1) / 2)): the bytes of one framemd5 line.
Bytes packedPlanes(const SFrameInfo& info);

// "" when actual holds the expected MD5s in order and no more; otherwise the first
// difference, told with what (e.g. "ffmpeg") gave the actual list.
std::string compareMd5Lists(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                            const std::string& what);

// Feeds packets to a new decoder of the framing, then an empty packet; with
// flushEach, an empty packet also follows every packet. concealment sets
// SetConcealmentMode before the first packet.
DecodeRun decodeStream(const std::vector<Bytes>& packets, EPacketType framing, bool flushEach = false,
                       bool concealment = false);

// The macroblock types and QPs of each picture in decoding order, from the parser.
struct MacroblockNotes {
    std::vector<std::vector<std::pair<int, int>>> pictures;  // (type index, QP) by address
    std::vector<int64_t> pocLsb;      // pic_order_cnt_lsb of each picture
    int64_t maxPocLsb = 0;            // 0: the stream has no lsb (POC types 1 and 2)
    std::string describe(int decodeIndex, int mbAddr) const;
    // The picture in decoding order that a frame of this POC is, -1 when unknown
    // (the last one with that lsb before the frame's position).
    int pictureOfPoc(int poc) const;
};
MacroblockNotes macroblockNotes(const std::vector<Bytes>& annexBPackets);

// "" when ours equals ffmpeg's frame for frame (count included); otherwise the
// first difference. raw is ffmpegRawYuv of the same stream.
std::string compareWithRaw(const DecodeRun& ours, const Bytes& raw, const MacroblockNotes* notes = nullptr);

// Packets of each framing from an Annex B stream file: framing 0 and 1 by unit,
// framing 2 through ffmpeg's RTP muxer (payload type 105).
std::vector<Bytes> packetsForFraming(const std::string& streamPath, EPacketType framing, std::string* error = nullptr);

} // namespace com::morvane::h264::testkit
