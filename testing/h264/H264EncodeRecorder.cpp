/*
 * Records what an encoder hands to its callbacks and checks it against decoders. Output calls are
 * stored and, if the options ask for it, passed at once to a decoder of our own, whose frames come
 * back through onDecodedFrame within the same call. The encoder's description of each picture
 * gives the MD5 of its reconstruction. verify compares that list with our decoder, with ffmpeg
 * and, on request, with openh264.
 */
#include "H264EncodeRecorder.h"

#include <fstream>

#include "H264PeerCodecs.h"

namespace com::morvane::h264::testkit {

H264EncodeRecorder::H264EncodeRecorder(EPacketType framing) : H264EncodeRecorder(framing, Options{}) {}

H264EncodeRecorder::H264EncodeRecorder(EPacketType framing, Options options) : m_framing(framing), m_options(options)
{
    startDecoder();
}

H264EncodeRecorder::~H264EncodeRecorder() { releaseDecoder(); }

void H264EncodeRecorder::startDecoder()
{
    if (!m_options.decode)
        return;
    const int code = H264DecInit(&m_decoder, this, onDecodedFrame, m_framing);
    // The failed code is kept as a decoding result, so verify reports it. With m_decoder released,
    // onOutput goes on recording without decoding.
    if (code != 0) {
        m_decoded.codes.push_back(code);
        H264DecRelease(&m_decoder);
    }
}

void H264EncodeRecorder::releaseDecoder() { H264DecRelease(&m_decoder); }

// The new decoder is started last, because a failed start puts its code into m_decoded, which
// would be lost if the results were cleared afterwards.
void H264EncodeRecorder::reset()
{
    releaseDecoder();
    m_calls.clear();
    m_pictures.clear();
    m_decoded = DecodeRun{};
    m_decodedAt.clear();
    startDecoder();
}

// The parameters carry a plain pointer to the recorder, so it must stay alive and at the same
// address while the callbacks can still run.
void H264EncodeRecorder::attach(SEncAdvancedParam& param)
{
    param.pfnOutput = onOutput;
    param.pfnFrameInfo = onFrameInfo;
    param.pUserData = this;
}

bool H264EncodeRecorder::onOutput(void* user, const unsigned char* data, int length)
{
    auto* self = static_cast<H264EncodeRecorder*>(user);
    OutputCall call;
    // A call without data marks the end of a frame. It is recorded too, and reaches the decoder as
    // a null packet of length 0, the same form decodeStream uses to flush.
    call.endOfFrame = data == nullptr || length <= 0;
    if (!call.endOfFrame)
        call.data.assign(data, data + length);
    // The call is stored before decoding, since onDecodedFrame takes the index of the last stored
    // call as the one that produced its frame.
    self->m_calls.push_back(call);
    if (self->m_decoder != nullptr) {
        // The decoder rewrites packets in place, so it gets its own copy.
        Bytes copy = std::move(call.data);
        self->m_decoded.codes.push_back(
            H264DecDecodePacket(self->m_decoder, copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size())));
    }
    return true;
}

void H264EncodeRecorder::onFrameInfo(void* user, SFrameInfo* info)
{
    auto* self = static_cast<H264EncodeRecorder*>(user);
    EncodedPicture p;
    p.frameType = info->frameType;
    p.status = info->status;
    p.width = info->width;
    p.height = info->height;
    p.chromaWidth = info->chromaWidth;
    p.chromaHeight = info->chromaHeight;
    p.poc = info->poc;
    p.intraMBs = info->intraMBs;
    p.skippedMBs = info->skippedMBs;
    p.frameBits = info->frameBits;
    p.srcY = info->srcY;
    p.srcU = info->srcU;
    p.srcV = info->srcV;
    Bytes yuv = packedPlanes(*info);
    // The hash is taken before the samples may be dropped, so verify works without keepPictures.
    p.md5 = md5Hex(yuv);
    if (self->m_options.keepPictures)
        p.yuv = std::move(yuv);
    // Counts the output calls made before this description, which ties the picture to its place in
    // m_calls.
    p.callsBefore = self->m_calls.size();
    self->m_pictures.push_back(std::move(p));
}

bool H264EncodeRecorder::onDecodedFrame(void* user, const SFrameInfo* info)
{
    auto* self = static_cast<H264EncodeRecorder*>(user);
    DecodedFrame f = decodedFrame(*info);
    if (!self->m_options.keepPictures)
        f.yuv.clear();
    self->m_decoded.frames.push_back(std::move(f));
    // Called inside DecodePacket, after the call was recorded.
    self->m_decodedAt.push_back(self->m_calls.empty() ? 0 : self->m_calls.size() - 1);
    return true;
}

std::vector<std::string> H264EncodeRecorder::reconMd5() const
{
    std::vector<std::string> out;
    for (const EncodedPicture& p : m_pictures)
        out.push_back(p.md5);
    return out;
}

std::vector<std::string> H264EncodeRecorder::decodedMd5() const
{
    std::vector<std::string> out;
    for (const DecodedFrame& f : m_decoded.frames)
        out.push_back(f.md5);
    return out;
}

// Joins the recorded units into one stream: NAL units get a start code and emulation prevention,
// Annex B data is taken as it came. For any other framing the result is empty, so writeAnnexB
// returns false and verify fails.
Bytes H264EncodeRecorder::annexB() const
{
    Bytes out;
    if (m_framing != ePacketNAL && m_framing != ePacketAnnexB)
        return out;
    for (const OutputCall& c : m_calls) {
        if (c.endOfFrame)
            continue;
        // The namespace is needed, as the member function of the same name hides the free one.
        const Bytes unit = m_framing == ePacketNAL ? testkit::annexB(c.data) : c.data;
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

bool H264EncodeRecorder::writeAnnexB(const std::string& path) const
{
    const Bytes bytes = annexB();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return !bytes.empty() && out.good();
}

// The encoder's reconstruction is the reference in each comparison. Our decoder comes first, as
// its results are already there; the external ones need the stream as a file, which stays at path.
// The first difference or error ends the check, and an empty string means that all agreed.
std::string H264EncodeRecorder::verify(const std::string& path, bool withOpenH264) const
{
    const std::vector<std::string> recon = reconMd5();
    if (recon.empty())
        return "no picture was described";
    if (m_options.decode) {
        if (const int code = m_decoded.firstError(); code != 0)
            return "our decoder returned code " + std::to_string(code);
        if (std::string d = compareMd5Lists(recon, decodedMd5(), "our decoder"); !d.empty())
            return d;
    }
    if (!writeAnnexB(path))
        return "the stream could not be written to " + path;
    std::string error;
    const std::vector<std::string> ffmpeg = ffmpegFrameMd5(path, &error);
    if (!error.empty())
        return error;
    if (std::string d = compareMd5Lists(recon, ffmpeg, "ffmpeg"); !d.empty())
        return d;
    if (withOpenH264) {
        // error is still empty here, so the same variable can tell whether this run failed.
        const std::vector<std::string> openh264 = openh264FrameMd5(path, &error);
        if (!error.empty())
            return error;
        if (std::string d = compareMd5Lists(recon, openh264, "openh264"); !d.empty())
            return d;
    }
    return "";
}

} // namespace com::morvane::h264::testkit
