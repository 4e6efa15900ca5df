/*
 * Decodes a stream twice, with the ffmpeg program and with our decoder, and tells where the two
 * differ. The ffmpeg side runs a command and reads back either MD5 lines or a raw file; our side
 * gathers the frames from the decoder's callback into a DecodeRun. Both sides pack the planes in
 * the same way, so they can be compared as hashes or byte by byte. For a byte that differs, the
 * notes collected by a separate parse of the stream add the type and QP of the macroblock.
 */
#include "H264DecodeOracle.h"

// Crypto++ looks at this macro inside md5.h, so it has to stay above the include.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "H264ParseDriver.h"
#include "H264RtpCapture.h"
#include "H264Streams.h"
#include "MacroBlock.h"

namespace com::morvane::h264::testkit {

namespace {

const char* planeName(int p) { return p == 0 ? "Y" : p == 1 ? "U" : "V"; }

// A damaged stream makes ffmpeg fail (with -xerror) instead of concealing, so an
// oracle never hands out frames it guessed.
constexpr const char* kStrict = " -err_detect explode";

} // namespace

std::string md5Hex(const Bytes& data)
{
    CryptoPP::Weak1::MD5 md5;
    unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, data.data(), data.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::vector<std::string> ffmpegFrameMd5(const std::string& streamPath, std::string* error)
{
    std::string text;
    // Only the framemd5 table may reach text, so ffmpeg's own messages are thrown away; on failure
    // the error therefore holds just the command and its exit status.
    const std::string cmd = "{ ffmpeg -nostdin -threads 1 -flags unaligned" + std::string(kStrict) + " -i " + shellQuoted(streamPath)
                            + " -xerror -fps_mode passthrough -f framemd5 - 2>/dev/null; }";
    const int status = runCommand(cmd, &text);
    std::vector<std::string> out;
    if (status != 0) {
        if (error != nullptr)
            *error = cmd + ": exit " + std::to_string(status);
        return out;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The table opens with header lines that begin with '#'.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last of the comma-separated fields and is padded with spaces on the
        // left, which must go or no comparison would match.
        const auto comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string md5 = line.substr(comma + 1);
        while (!md5.empty() && (md5.front() == ' '))
            md5.erase(md5.begin());
        out.push_back(md5);
    }
    return out;
}

namespace {

// Lets ffmpeg write the frames to a file next to the stream, reads it whole and deletes it. With
// sizes given, the same run also prints one line per frame, from which the sizes are taken. The
// file name depends on the stream path alone, so two runs on one stream must not overlap.
Bytes rawYuv(const std::string& streamPath, std::vector<std::pair<int, int>>* sizes, std::string* error)
{
    const std::string out = streamPath + ".ffmpeg.yuv";
    std::string text;
    // showinfo prints at the info level, so asking for sizes needs the more talkative log;
    // otherwise text holds only errors.
    const std::string cmd = "ffmpeg -nostdin -y -loglevel " + std::string(sizes != nullptr ? "info" : "error")
                            + " -threads 1 -flags unaligned" + kStrict + " -i " + shellQuoted(streamPath)
                            + " -xerror -fps_mode passthrough" + (sizes != nullptr ? " -vf showinfo" : "")
                            + " -autoscale 0 -f rawvideo -pix_fmt yuv420p " + shellQuoted(out);
    if (runCommand(cmd, &text) != 0) {
        if (error != nullptr)
            *error = cmd + ": " + text;
        return {};
    }
    if (sizes != nullptr) {
        // One showinfo line a frame: "... n:   3 pts: ... s:336x234 ...".
        sizes->clear();
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const auto at = line.find(" s:");
            int w = 0;
            int h = 0;
            // The filter also prints lines that describe no frame; only one with its name, a frame
            // number and a readable size counts, so that sizes keeps one entry per frame.
            if (line.find("Parsed_showinfo") != std::string::npos && line.find(" n:") != std::string::npos
                && at != std::string::npos && std::sscanf(line.c_str() + at, " s:%dx%d", &w, &h) == 2)
                sizes->emplace_back(w, h);
        }
    }
    Bytes raw = readBinaryFile(out);
    std::remove(out.c_str());
    return raw;
}

} // namespace

Bytes ffmpegRawYuv(const std::string& streamPath, std::string* error) { return rawYuv(streamPath, nullptr, error); }

Bytes ffmpegRawYuv(const std::string& streamPath, std::vector<std::pair<int, int>>& sizes, std::string* error)
{
    return rawYuv(streamPath, &sizes, error);
}

int DecodeRun::firstError() const
{
    for (int c : codes) {
        if (c != 0)
            return c;
    }
    return 0;
}

// Copies row by row, because the strides may be larger than the visible width and the padding must
// not get into the hash. A picture with no size or a missing plane gives no bytes.
Bytes packedPlanes(const SFrameInfo& info)
{
    Bytes out;
    if (info.width <= 0 || info.height <= 0 || info.Y == nullptr || info.U == nullptr || info.V == nullptr)
        return out;
    // Odd sizes round up: a 335x233 picture has chroma planes of 168x117.
    const int cw = (info.width + 1) / 2;
    const int ch = (info.height + 1) / 2;
    out.reserve(std::size_t(info.width) * info.height + 2u * std::size_t(cw) * ch);
    for (int y = 0; y < info.height; ++y) {
        const unsigned char* row = info.Y + std::ptrdiff_t(y) * info.lumaStride;
        out.insert(out.end(), row, row + info.width);
    }
    for (const unsigned char* plane : {info.U, info.V}) {
        for (int y = 0; y < ch; ++y) {
            const unsigned char* row = plane + std::ptrdiff_t(y) * info.chromaStride;
            out.insert(out.end(), row, row + cw);
        }
    }
    return out;
}

// Looks at the common part first, so a wrong frame is told before a wrong count: a list that is
// both short and different reports the frame.
std::string compareMd5Lists(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                            const std::string& what)
{
    const std::size_t n = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (expected[i] != actual[i])
            return "frame " + std::to_string(i) + ": " + what + " " + actual[i] + ", expected " + expected[i];
    }
    if (expected.size() != actual.size())
        return what + " gave " + std::to_string(actual.size()) + " frames, expected " + std::to_string(expected.size());
    return "";
}

// The samples are copied out, so the result stays valid whatever the decoder later does with its
// planes.
DecodedFrame decodedFrame(const SFrameInfo& info)
{
    DecodedFrame f;
    f.frameType = info.frameType;
    f.status = info.status;
    f.width = info.width;
    f.height = info.height;
    f.poc = info.poc;
    f.timestamp = info.timestamp;
    f.seqNum = info.seqNum;
    f.yuv = packedPlanes(info);
    f.md5 = md5Hex(f.yuv);
    return f;
}

namespace {

bool collect(void* user, const SFrameInfo* info)
{
    static_cast<DecodeRun*>(user)->frames.push_back(decodedFrame(*info));
    return true;
}

} // namespace

// The decoder gets the address of run as its user pointer and collect appends to it, so the
// decoder is released before run is returned. Three packets leave four codes, or seven with
// flushEach; a failed init leaves its own code as the only one.
DecodeRun decodeStream(const std::vector<Bytes>& packets, EPacketType framing, bool flushEach, bool concealment)
{
    DecodeRun run;
    IFDecoder* decoder = nullptr;
    const int init = H264DecInit(&decoder, &run, collect, framing);
    if (init != 0) {
        run.codes.push_back(init);
        H264DecRelease(&decoder);
        return run;
    }
    decoder->SetConcealmentMode(concealment);
    for (const Bytes& p : packets) {
        Bytes copy = p;  // the readers rewrite packets in place
        // An empty packet is passed as null with length 0, just like the flushes below.
        run.codes.push_back(H264DecDecodePacket(decoder, copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size())));
        if (flushEach)
            run.codes.push_back(H264DecDecodePacket(decoder, nullptr, 0));
    }
    run.codes.push_back(H264DecDecodePacket(decoder, nullptr, 0));
    H264DecRelease(&decoder);
    return run;
}

std::string MacroblockNotes::describe(int decodeIndex, int mbAddr) const
{
    if (decodeIndex < 0 || decodeIndex >= static_cast<int>(pictures.size()))
        return "type and QP unknown";
    const auto& pic = pictures[static_cast<std::size_t>(decodeIndex)];
    // A type of -1 marks an address that the parser did not report.
    if (mbAddr < 0 || mbAddr >= static_cast<int>(pic.size()) || pic[static_cast<std::size_t>(mbAddr)].first < 0)
        return "type and QP unknown";
    const auto [type, qp] = pic[static_cast<std::size_t>(mbAddr)];
    return "type " + std::to_string(type) + " QP " + std::to_string(qp);
}

int MacroblockNotes::pictureOfPoc(int poc) const
{
    if (maxPocLsb <= 0)
        return -1;
    // The POC may be negative, and % keeps the sign in C++, hence the second step: with a maximum
    // of 16, a POC of -2 becomes 14.
    const int64_t lsb = ((int64_t(poc) % maxPocLsb) + maxPocLsb) % maxPocLsb;
    for (std::size_t i = 0; i < pocLsb.size(); ++i) {
        if (pocLsb[i] == lsb)
            return static_cast<int>(i);
    }
    return -1;
}

// Parses the whole stream with two callbacks that share lsb: the slice header stores it, and the
// first macroblock of a picture files it. Thus pictures and pocLsb grow together and share one
// index.
MacroblockNotes macroblockNotes(const std::vector<Bytes>& annexBPackets)
{
    MacroblockNotes notes;
    H264ParseDriver driver(ePacketAnnexB);
    int64_t lsb = 0;
    driver.onSliceHeader = [&](const CParamCenter& c, const CAnalyzer&) {
        lsb = c.pic_order_cnt_type == 0 ? c.pic_order_cnt_lsb : -1;
        // With the other POC types the maximum is 0, which makes pictureOfPoc answer -1 instead of
        // matching on a value that means nothing.
        notes.maxPocLsb = c.pic_order_cnt_type == 0 ? c.MaxPicOrderCntLsb : 0;
    };
    driver.onMacroblock = [&](const MacroBlock& mb, int qp) {
        // Address 0 opens a new picture, and macroblocks of later slices join the last one. The
        // second test covers a stream whose first macroblock has another address, as back() needs
        // an entry.
        if (mb.pos.mbAddr == 0 || notes.pictures.empty()) {
            notes.pictures.emplace_back();
            notes.pocLsb.push_back(lsb);
        }
        auto& pic = notes.pictures.back();
        // Addresses may arrive with gaps; the ones jumped over get -1 and are described as
        // unknown.
        if (pic.size() <= mb.pos.mbAddr)
            pic.resize(mb.pos.mbAddr + 1, {-1, -1});
        pic[mb.pos.mbAddr] = {mb.histCur != nullptr ? mb.histCur->mbType : -1, qp};
    };
    for (const Bytes& p : annexBPackets)
        driver.feed(p);
    return notes;
}

// Walks through raw with an offset that grows by the size of each of our frames, so frames of
// different sizes can follow one another. It stops at the first byte that differs and turns its
// index into plane, position and macroblock.
std::string compareWithRaw(const DecodeRun& ours, const Bytes& raw, const MacroblockNotes* notes)
{
    std::size_t offset = 0;
    for (std::size_t i = 0; i < ours.frames.size(); ++i) {
        const DecodedFrame& f = ours.frames[i];
        const int cw = (f.width + 1) / 2;
        const int ch = (f.height + 1) / 2;
        const std::size_t size = f.yuv.size();
        if (offset + size > raw.size())
            return "frame " + std::to_string(i) + ": ffmpeg has only " + std::to_string(raw.size() / (size ? size : 1))
                   + " frames of this size";
        for (std::size_t k = 0; k < size; ++k) {
            if (f.yuv[k] == raw[offset + k])
                continue;
            int plane = 0;
            int x = 0;
            int y = 0;
            const std::size_t lumaSize = std::size_t(f.width) * f.height;
            if (k < lumaSize) {
                y = static_cast<int>(k / f.width);
                x = static_cast<int>(k % f.width);
            } else {
                // Chroma positions are doubled to luma units, so that one division by 16 serves
                // all planes. In a 32x32 frame, byte 1297 is 273 past the luma; each chroma plane
                // has 256 bytes, so it is byte 17 of V, at (2, 2).
                const std::size_t c = k - lumaSize;
                plane = c < std::size_t(cw) * ch ? 1 : 2;
                const std::size_t in = c % (std::size_t(cw) * ch);
                y = static_cast<int>(in / cw) * 2;
                x = static_cast<int>(in % cw) * 2;
            }
            // Macroblock positions are those of the coded picture; crops move them
            // by at most one macroblock, so the position told is of the cropped frame.
            const int mbX = x / 16;
            const int mbY = y / 16;
            const int widthMbs = (f.width + 15) / 16;
            std::ostringstream s;
            s << "frame " << i << " (POC " << f.poc << ", type " << f.frameType << ") plane " << planeName(plane)
              << " at (" << x << ", " << y << ") macroblock (" << mbX << ", " << mbY << ")";
            if (notes != nullptr)
                s << " " << notes->describe(f.decodeIndex >= 0 ? f.decodeIndex : notes->pictureOfPoc(f.poc),
                                            mbY * widthMbs + mbX);
            s << ": ours " << int(f.yuv[k]) << ", ffmpeg " << int(raw[offset + k]);
            return s.str();
        }
        offset += size;
    }
    // All our frames matched, so bytes left over mean that ffmpeg delivered more.
    if (offset != raw.size())
        return "ours has " + std::to_string(ours.frames.size()) + " frames, ffmpeg more (" + std::to_string(raw.size() - offset)
               + " bytes left)";
    return "";
}

// RTP packets come from a capture of the stream, and a failed one gives an empty list. The other
// framings split the file into units, and for ePacketNAL each unit then goes through toPlainNal.
std::vector<Bytes> packetsForFraming(const std::string& streamPath, EPacketType framing, std::string* error)
{
    if (framing == ePacketRTP) {
        RtpCaptureResult rtp = captureRtp(streamPath, 0);
        if (!rtp.ok && error != nullptr)
            *error = rtp.error;
        return rtp.ok ? rtp.packets : std::vector<Bytes>{};
    }
    std::vector<Bytes> packets = splitAnnexB(readBinaryFile(streamPath));
    if (framing == ePacketNAL) {
        for (Bytes& p : packets)
            p = toPlainNal(p);
    }
    return packets;
}

} // namespace com::morvane::h264::testkit
