// Test harness: makes Baseline streams with openh264 for the H.264 parser tests.
//   kmo_openh264_maker IN.yuv WIDTH HEIGHT FRAMES OUT.264 [slices N] [ltr] [layers N] [refs N]
// IN.yuv holds 4:2:0 frames; OUT.264 receives the Annex B stream.

#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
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
    bool ltr = false;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "slices" && i + 1 < argc)
            slices = std::atoi(argv[++i]);
        else if (a == "layers" && i + 1 < argc)
            layers = std::atoi(argv[++i]);
        else if (a == "refs" && i + 1 < argc)
            refs = std::atoi(argv[++i]);
        else if (a == "ltr")
            ltr = true;
    }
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
    param.iMultipleThreadIdc = 1;
    param.uiIntraPeriod = 0;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.iEntropyCodingModeFlag = 0;
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = 25.0f;
    layer.iSpatialBitrate = 400000;
    layer.uiProfileIdc = PRO_BASELINE;
    if (slices > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    }
    if (encoder->InitializeExt(&param) != 0) {
        std::fprintf(stderr, "InitializeExt failed\n");
        return 1;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<unsigned char> yuv(frameBytes);
    int status = 0;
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
        pic.pData[0] = yuv.data();
        pic.pData[1] = yuv.data() + width * height;
        pic.pData[2] = pic.pData[1] + (width / 2) * (height / 2);
        pic.uiTimeStamp = f * 40;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (encoder->EncodeFrame(&pic, &info) != 0) {
            status = 1;
            break;
        }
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
