#pragma once

// The public encoders and decoders the H.264 encoder is measured and checked
// against: the x264 program (timed, for the benchmarks), the openh264 harness as
// decoder, ffmpeg's Y-PSNR, and the Bjøntegaard rate difference of two
// rate-quality curves.

#include <optional>
#include <string>
#include <vector>

namespace com::morvane::h264::testkit {

// One run of the x264 program.
struct X264Run {
    bool ok = false;
    double seconds = 0;     // wall time of the whole process
    double cpuSeconds = 0;  // its user and system time: what a loaded machine does not inflate
    double fps = 0;         // x264's own figure (encoding only), 0 when it printed none
    std::string command;
    std::string log;        // its output
};

// Encodes frames of yuvPath (4:2:0, width x height, 25 fps) into outPath with
// `x264 --threads 1 --qp qp <options>`; options such as "--no-asm --preset ultrafast
// --profile baseline".
X264Run runX264(const std::string& yuvPath, int width, int height, int frames, int qp, const std::string& options,
                const std::string& outPath);

// True when the openh264 harness was built (libopenh264-dev).
bool openh264Available();
// The harness's path, empty when it was not built.
std::string openh264Harness();

// The openh264 harness's decoding of an Annex B stream, one MD5 of the cropped
// packed planes per frame in output order; empty with error set when the harness
// is missing or reports a decode error.
std::vector<std::string> openh264FrameMd5(const std::string& streamPath, std::string* error = nullptr);

// The average Y-PSNR of the stream's frames against the raw source (4:2:0,
// width x height) from `ffmpeg -lavfi psnr`; nullopt on failure, +infinity when
// every frame is equal to its source.
std::optional<double> ffmpegPsnrY(const std::string& streamPath, const std::string& yuvPath, int width, int height,
                                  std::string* error = nullptr);

// The same for decoded pictures already in a raw file (4:2:0, width x height).
std::optional<double> ffmpegPsnrYOfRaw(const std::string& decodedYuvPath, const std::string& yuvPath, int width,
                                       int height, std::string* error = nullptr);

// One point of a rate-quality curve.
struct RatePoint {
    double rate;  // bits (per second or per sequence: the same unit on both curves)
    double psnr;  // dB
};

// The Bjøntegaard rate difference of test against reference in per cent: for each
// curve a least-squares cubic of ln(rate) over PSNR, the difference of their
// integrals averaged over the PSNR range the two curves share, e^avg − 1. Negative
// means test needs fewer bits for the same quality. nullopt with fewer than four
// points with distinct PSNR on either curve, a rate of 0 or less, or no shared range.
std::optional<double> bdRate(const std::vector<RatePoint>& reference, const std::vector<RatePoint>& test);

} // namespace com::morvane::h264::testkit
