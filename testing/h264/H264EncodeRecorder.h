#pragma once

// What an encoder hands its two callbacks, kept for the encoder tests: every output
// call as it came (the end-of-frame signal included), every picture's description
// with the MD5 of its reconstruction, and our decoder fed the same calls as they
// come, the end-of-frame signal passed on as its length-0 flush, as the camera's
// receiving side does. The stream can be written as Annex B and checked against
// ffmpeg and openh264.

#include <cstddef>
#include <string>
#include <vector>

#include "H264BitWriter.h"
#include "H264DecodeOracle.h"
#include "IFCodec.h"

namespace com::morvane::h264::testkit {

// One call of the output callback: a unit's or packet's bytes, or the end-of-frame
// signal (null, 0).
struct OutputCall {
    Bytes data;
    bool endOfFrame = false;
};

// One picture as pfnFrameInfo described it.
struct EncodedPicture {
    int frameType = 0;
    int status = 0;
    int width = 0;
    int height = 0;
    int chromaWidth = 0;
    int chromaHeight = 0;
    int poc = 0;
    int intraMBs = 0;
    int skippedMBs = 0;
    int frameBits = 0;
    const unsigned char* srcY = nullptr;  // as handed over; valid only while the caller keeps its planes
    const unsigned char* srcU = nullptr;
    const unsigned char* srcV = nullptr;
    std::string md5;            // of the cropped reconstruction packed Y, U, V (framemd5's bytes)
    Bytes yuv;                  // those bytes, when the recorder keeps pictures
    std::size_t callsBefore = 0;  // output calls received before this description
};

class H264EncodeRecorder {
public:
    struct Options {
        bool decode = true;         // feed our decoder as the calls come
        bool keepPictures = false;  // keep each reconstruction's bytes, not only its MD5
    };

    // framing: the encoder's ePacketType, also the decoder's.
    explicit H264EncodeRecorder(EPacketType framing);
    H264EncodeRecorder(EPacketType framing, Options options);
    ~H264EncodeRecorder();
    H264EncodeRecorder(const H264EncodeRecorder&) = delete;
    H264EncodeRecorder& operator=(const H264EncodeRecorder&) = delete;

    // Points the record's pfnOutput, pfnFrameInfo and pUserData at this recorder.
    void attach(SEncAdvancedParam& param);
    // The callbacks, user pointing at a recorder.
    static bool onOutput(void* user, const unsigned char* data, int length);
    static void onFrameInfo(void* user, SFrameInfo* info);

    EPacketType framing() const { return m_framing; }
    const std::vector<OutputCall>& calls() const { return m_calls; }
    const std::vector<EncodedPicture>& pictures() const { return m_pictures; }
    std::vector<std::string> reconMd5() const;

    // Our decoder's frames and its result for each call fed (the flushes included).
    const DecodeRun& decoded() const { return m_decoded; }
    // For each decoded frame, the index in calls() of the call it came out in.
    const std::vector<std::size_t>& decodedAtCall() const { return m_decodedAt; }
    std::vector<std::string> decodedMd5() const;

    // The units of framings 0 and 1 (end-of-frame calls left out) as one Annex B
    // stream: framing 0 units get a start code and emulation prevention; framing 1
    // calls are taken as they are. Empty for framing 2.
    Bytes annexB() const;
    bool writeAnnexB(const std::string& path) const;

    // "" when the stream decodes to exactly the reconstructions: in our decoder as
    // it was fed (no error code, one frame per picture), in ffmpeg (strict) and, with
    // withOpenH264, in the openh264 harness; otherwise the first difference. The
    // Annex B stream goes to path first.
    std::string verify(const std::string& path, bool withOpenH264) const;

    // Forgets everything recorded; the decoder starts again.
    void reset();

private:
    void startDecoder();
    void releaseDecoder();
    static bool onDecodedFrame(void* user, const SFrameInfo* info);

    EPacketType m_framing;
    Options m_options;
    IFDecoder* m_decoder = nullptr;
    std::vector<OutputCall> m_calls;
    std::vector<EncodedPicture> m_pictures;
    DecodeRun m_decoded;
    std::vector<std::size_t> m_decodedAt;
};

} // namespace com::morvane::h264::testkit
