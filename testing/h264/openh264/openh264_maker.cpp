// Test harness: openh264 as a second encoder and decoder for the H.264 tests.
//   kmo_openh264_maker IN.yuv WIDTH HEIGHT FRAMES OUT.264 [slices N] [ltr] [layers N] [refs N] [qp N]
//     encodes: IN.yuv holds 4:2:0 frames; OUT.264 receives the Annex B stream. With
//     "qp N" every picture is coded at QP N (no rate control, adaptive quantisation,
//     frame skip or scene-change IDR pictures; one slice unless "slices" says more).
//     Below about QP 12, noisy pictures outgrow openh264's frame buffer: it fails.
//   kmo_openh264_maker decode IN.264 OUT.yuv
//     decodes an Annex B stream, unit by unit, into packed 4:2:0 frames of their
//     cropped size and prints "frame WIDTH HEIGHT" for each; any decode error ends
//     it with status 1 (concealment off).

#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Units of an Annex B stream, each with its start code.
std::vector<std::pair<std::size_t, std::size_t>> units(const std::vector<unsigned char>& s)
{
    // Offsets where units begin. The result covers the stream from the first start code to its
    // end; bytes before that code belong to no unit, and a stream without a start code gives an
    // empty list.
    std::vector<std::size_t> starts;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap for a stream shorter than two bytes.
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before 00 00 01 makes it the four-byte start code, so the unit begins
            // one byte earlier. For 00 00 00 01 at offset 0 the match comes at i = 1 and 0 is
            // stored.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // A unit ends where the next begins, the last one at the end of the stream: starts {0, 20} in
    // 50 bytes give (0, 20) and (20, 30).
    for (std::size_t k = 0; k < starts.size(); ++k)
        out.emplace_back(starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]);
    return out;
}

// Writes Y, U and V without row padding. The "frame" line is printed only once all three planes
// are written, so a failed write leaves no line for that picture.
bool writeFrame(FILE* out, unsigned char* const planes[3], const SBufferInfo& info)
{
    const int w = info.UsrData.sSystemBuffer.iWidth;
    const int h = info.UsrData.sSystemBuffer.iHeight;
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up, so an odd cropped size keeps its last column and row: 35 luma
        // samples go with 18 chroma samples.
        const int pw = p == 0 ? w : (w + 1) / 2;
        const int ph = p == 0 ? h : (h + 1) / 2;
        // The decoder reports two strides, one for luma and one shared by U and V. A stride may
        // exceed the visible width, which is why rows are written one at a time.
        const int stride = info.UsrData.sSystemBuffer.iStride[p == 0 ? 0 : 1];
        for (int y = 0; y < ph; ++y) {
            if (std::fwrite(planes[p] + std::size_t(y) * stride, 1, pw, out) != std::size_t(pw))
                return false;
        }
    }
    std::printf("frame %d %d\n", w, h);
    return true;
}

int decode(const char* inPath, const char* outPath)
{
    FILE* in = std::fopen(inPath, "rb");
    if (in == nullptr) {
        std::perror(inPath);
        return 1;
    }
    std::vector<unsigned char> stream;
    unsigned char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, in))
        stream.insert(stream.end(), buf, buf + n);
    std::fclose(in);
    FILE* out = std::fopen(outPath, "wb");
    if (out == nullptr) {
        std::perror(outPath);
        return 1;
    }
    ISVCDecoder* decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr)
        return 1;
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    param.sVideoProperty.size = sizeof param.sVideoProperty;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if (decoder->Initialize(&param) != 0) {
        std::fprintf(stderr, "decoder Initialize failed\n");
        return 1;
    }
    int status = 0;
    // A pending frame is no error; every other state bit is one.
    auto failed = [](DECODING_STATE s) { return (s & ~dsFramePending) != 0; };
    // Each pair is an offset and a length into stream, which therefore has to stay unchanged while
    // the loop runs.
    for (const auto& [at, size] : units(stream)) {
        unsigned char* planes[3] = {};
        SBufferInfo info;
        // Cleared for every call, so that iBufferStatus can only be 1 if this very call delivered
        // a picture.
        std::memset(&info, 0, sizeof info);
        const DECODING_STATE s = decoder->DecodeFrame2(stream.data() + at, static_cast<int>(size), planes, &info);
        if (failed(s)) {
            std::fprintf(stderr, "decode error 0x%x at byte %zu\n", unsigned(s), at);
            status = 1;
            break;
        }
        // Many units, such as parameter sets, complete no picture. When one does, the planes point
        // into the decoder's own memory, so they are written before the next call can reuse it.
        if (info.iBufferStatus == 1 && !writeFrame(out, planes, info)) {
            status = 1;
            break;
        }
    }
    // The decoder may still hold a picture when the units run out. Announcing the end of the
    // stream and then decoding a null unit brings it out; after an error this is left out.
    if (status == 0) {
        int end = 1;
        decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end);
        unsigned char* planes[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        const DECODING_STATE s = decoder->DecodeFrame2(nullptr, 0, planes, &info);
        if (failed(s)) {
            std::fprintf(stderr, "decode error 0x%x at the end\n", unsigned(s));
            status = 1;
        } else if (info.iBufferStatus == 1 && !writeFrame(out, planes, info)) {
            status = 1;
        }
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    // fclose writes what is still buffered, so a full disk may show up only here.
    if (std::fclose(out) != 0)
        status = 1;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the count check below, since decode mode has just four arguments and
    // would otherwise end in the usage message.
    if (argc == 4 && std::string(argv[1]) == "decode")
        return decode(argv[2], argv[3]);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s IN.yuv WIDTH HEIGHT FRAMES OUT.264 [slices N] [ltr] [layers N] [refs N]\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);
    int slices = 1;
    int layers = 1;
    int refs = 1;
    // Negative means no fixed QP was asked for; 0 is a valid QP and switches the fixed mode on.
    int qp = -1;
    bool ltr = false;
    // Options follow the five positional arguments in any order. Those with a value consume the
    // next argument through ++i; a word that matches no branch is passed over.
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "slices" && i + 1 < argc)
            slices = std::atoi(argv[++i]);
        else if (a == "layers" && i + 1 < argc)
            layers = std::atoi(argv[++i]);
        else if (a == "refs" && i + 1 < argc)
            refs = std::atoi(argv[++i]);
        else if (a == "qp" && i + 1 < argc)
            qp = std::atoi(argv[++i]);
        else if (a == "ltr")
            ltr = true;
    }
    // atoi gives 0 for text that is no number, so this catches that too. It runs before the output
    // is opened, as "wb" would already have emptied an existing file.
    if (width <= 0 || height <= 0 || frames <= 0)
        return 2;

    FILE* in = std::fopen(argv[1], "rb");
    FILE* out = std::fopen(argv[5], "wb");
    if (in == nullptr || out == nullptr) {
        std::perror("open");
        return 1;
    }
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr)
        return 1;
    SEncParamExt param;
    // Fills the whole structure, so it must precede the settings below, which replace only what
    // the tests depend on.
    encoder->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = 400000;
    param.iRCMode = RC_QUALITY_MODE;
    param.fMaxFrameRate = 25.0f;
    param.iTemporalLayerNum = layers;
    param.iSpatialLayerNum = 1;
    param.iNumRefFrame = refs;
    param.bEnableLongTermReference = ltr;
    param.iLTRRefNum = ltr ? 2 : 0;
    param.iLtrMarkPeriod = 4;
    param.bEnableFrameSkip = false;
    // One thread, so the encoder does not divide its work among several.
    param.iMultipleThreadIdc = 1;
    // 0 asks for no periodic IDR pictures.
    param.uiIntraPeriod = 0;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    // 0 selects CAVLC; the Baseline profile set below has no CABAC.
    param.iEntropyCodingModeFlag = 0;
    // A reference, so what is set through it lands in param and has to be set before InitializeExt
    // reads it.
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = 25.0f;
    layer.iSpatialBitrate = 400000;
    layer.uiProfileIdc = PRO_BASELINE;
    // Replaces the quality mode chosen above. The layer's QP and both limits get the same value,
    // and the analysis tools that could alter the QP or the picture type are turned off.
    if (qp >= 0) {
        param.iRCMode = RC_OFF_MODE;
        layer.iDLayerQp = qp;
        param.iMinQp = qp;
        param.iMaxQp = qp;
        param.bEnableAdaptiveQuant = false;
        param.bEnableBackgroundDetection = false;
        param.bEnableSceneChangeDetect = false;
        param.bEnableDenoise = false;
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    // Comes after the fixed QP block so that a slice count given by the caller wins over its
    // single slice.
    if (slices > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    }
    if (encoder->InitializeExt(&param) != 0) {
        std::fprintf(stderr, "InitializeExt failed\n");
        return 1;
    }
    // Widened before multiplying, so the product is computed in size_t. A 176x144 frame takes
    // 38016 bytes.
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<unsigned char> yuv(frameBytes);
    int status = 0;
    // FRAMES is an upper limit: if the input ends earlier, encoding stops there and the status
    // stays 0.
    for (int f = 0; f < frames; ++f) {
        if (std::fread(yuv.data(), 1, frameBytes, in) != frameBytes)
            break;
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = width;
        pic.iPicHeight = height;
        pic.iStride[0] = width;
        pic.iStride[1] = pic.iStride[2] = width / 2;
        // The planes lie back to back in the buffer: at 176x144, U starts at byte 25344 and V at
        // 31680.
        pic.pData[0] = yuv.data();
        pic.pData[1] = yuv.data() + width * height;
        pic.pData[2] = pic.pData[1] + (width / 2) * (height / 2);
        // Milliseconds: 40 a frame matches the 25 frames per second set above.
        pic.uiTimeStamp = f * 40;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (encoder->EncodeFrame(&pic, &info) != 0) {
            status = 1;
            break;
        }
        // A layer's units lie one after another in pBsBuf, start codes included, so the sum of
        // their lengths is what to write. With no layers reported, nothing is written for the
        // picture.
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& li = info.sLayerInfo[l];
            std::size_t size = 0;
            for (int n = 0; n < li.iNalCount; ++n)
                size += static_cast<std::size_t>(li.pNalLengthInByte[n]);
            std::fwrite(li.pBsBuf, 1, size, out);
        }
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    std::fclose(in);
    if (std::fclose(out) != 0)
        status = 1;
    return status;
}
