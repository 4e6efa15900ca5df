// SPS, PPS and slice headers through activation and the subset checks, as the
// decoder meets them: parameter sets are stored on arrival and read when a slice
// names a PPS that is not the active one.
// Input: bare NAL units (framing 0), each behind a 16-bit big-endian length.
// Seeds (fuzz/corpus/h264_headers) are x264 streams cut to their headers:
//   ffmpeg -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 3 -pix_fmt yuv420p -f rawvideo s.yuv
//   x264 --threads 1 --input-res 176x144 --fps 25 OPTIONS -o s.264 s.yuv
// with OPTIONS "--profile baseline", "--profile main --weightp 2 --bframes 2 --ref 3",
// "--profile high --slices 2 --bframes 3 --b-pyramid normal"; each NAL unit without
// emulation prevention, slices cut to 48 bytes.

#include <cstddef>
#include <cstdint>

#include "H264ParseDriver.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    H264ParseDriver driver(ePacketNAL);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        driver.feed(Bytes(data + pos, data + pos + n));
        pos += n;
    }
    return 0;
}
