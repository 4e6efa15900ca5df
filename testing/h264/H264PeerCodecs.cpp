/*
 * Runs x264, the openh264 harness and ffmpeg as shell commands and turns their logs and output
 * files into timings, frame hashes and PSNR values; a separate numeric part compares two
 * rate-quality curves. The tools are reached through runCommand, whose status is checked before
 * the output is trusted for a result. Decoding and PSNR failures come back as an empty value, with
 * the command and its output in the optional error text. For the curves, points are first checked
 * and converted to ln(rate), then fitted and integrated over the PSNR range both share.
 */
#include "H264PeerCodecs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "H264DecodeOracle.h"
#include "H264Streams.h"

namespace com::morvane::h264::testkit {

namespace {

std::string size(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

} // namespace

// The times and the log are filled in even when x264 fails, so ok has to be checked before the
// figures are used.
X264Run runX264(const std::string& yuvPath, int width, int height, int frames, int qp, const std::string& options,
                const std::string& outPath)
{
    X264Run run;
    run.command = "x264 --threads 1 --qp " + std::to_string(qp) + " " + options + " --input-res " + size(width, height)
        + " --fps 25 --frames " + std::to_string(frames) + " -o " + shellQuoted(outPath) + " " + shellQuoted(yuvPath);
    // The children's times grow by those of every process waited for since, the shell
    // and the x264 it waited for included; nothing else of ours runs meanwhile.
    auto childCpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpuBefore = childCpu();
    // The steady clock keeps the wall time right even if the system clock is adjusted during the
    // run.
    const auto start = std::chrono::steady_clock::now();
    run.ok = runCommand(run.command, &run.log) == 0;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = childCpu() - cpuBefore;
    // "encoded 120 frames, 523.45 fps, 1234.56 kb/s"
    const std::size_t at = run.log.rfind("encoded ");
    // The last match is taken, so earlier log text cannot stand in for the summary. In the sample
    // line the first comma and space after it precede 523.45, and atof stops at the blank before
    // fps.
    if (at != std::string::npos) {
        const std::size_t comma = run.log.find(", ", at);
        if (comma != std::string::npos)
            run.fps = std::atof(run.log.c_str() + comma + 2);
    }
    return run;
}

std::string openh264Harness()
{
#ifdef KMO_OPENH264_MAKER
    return KMO_OPENH264_MAKER;
#else
    return {};
#endif
}

bool openh264Available()
{
    const std::string path = openh264Harness();
    // A path that was built in but no longer leads to an executable file counts as unavailable
    // too.
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> openh264FrameMd5(const std::string& streamPath, std::string* error)
{
    std::vector<std::string> out;
    if (!openh264Available()) {
        if (error != nullptr)
            *error = "the openh264 harness was not built (libopenh264-dev missing)";
        return out;
    }
    const std::string yuv = streamPath + ".openh264.yuv";
    const std::string cmd = shellQuoted(openh264Harness()) + " decode " + shellQuoted(streamPath) + " " + shellQuoted(yuv);
    std::string text;
    const int status = runCommand(cmd, &text);
    const Bytes raw = readBinaryFile(yuv);
    // Removed before the status is looked at, so a failed decode leaves no raw file behind either.
    std::remove(yuv.c_str());
    if (status != 0) {
        if (error != nullptr)
            *error = cmd + ": exit " + std::to_string(status) + "\n" + text;
        return out;
    }
    std::istringstream lines(text);
    std::string word;
    std::size_t offset = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int w = 0;
        int h = 0;
        // Only lines of the form "frame 176 144" describe a picture; other harness output is
        // passed over.
        if (!(fields >> word >> w >> h) || word != "frame")
            continue;
        // One luma plane plus two chroma planes whose halves round up: 176x144 gives 25344 + 2 *
        // 88 * 72 = 38016 bytes, and 5x3 gives 15 + 2 * 3 * 2 = 27.
        const std::size_t bytes = std::size_t(w) * h + 2 * std::size_t((w + 1) / 2) * ((h + 1) / 2);
        if (w <= 0 || h <= 0 || offset + bytes > raw.size()) {
            if (error != nullptr)
                *error = cmd + ": frame " + std::to_string(out.size()) + " runs past the output";
            return {};
        }
        out.push_back(md5Hex(Bytes(raw.begin() + static_cast<long>(offset), raw.begin() + static_cast<long>(offset + bytes))));
        offset += bytes;
    }
    // The frame lines must account for the whole file; otherwise the hashes may be cut at wrong
    // offsets, so none are returned.
    if (offset != raw.size()) {
        if (error != nullptr)
            *error = cmd + ": " + std::to_string(raw.size() - offset) + " bytes of output belong to no frame";
        return {};
    }
    return out;
}

namespace {

// Runs ffmpeg's psnr filter with the first input given as the arguments say.
std::optional<double> psnrY(const std::string& firstInput, const std::string& yuvPath, int width, int height,
                            std::string* error)
{
    // The psnr filter compares its two inputs, here the given one and the raw source. Raw video
    // has no header, so its format and size must stand before its -i. The null output discards the
    // pictures and leaves only the log.
    const std::string cmd = "ffmpeg -nostdin -nostats -threads 1 " + firstInput
        + " -f rawvideo -pix_fmt yuv420p -s " + size(width, height) + " -i " + shellQuoted(yuvPath)
        + " -lavfi psnr -f null -";
    std::string text;
    if (runCommand(cmd, &text) != 0) {
        if (error != nullptr)
            *error = cmd + "\n" + text;
        return std::nullopt;
    }
    // "[Parsed_psnr_0 @ 0x...] PSNR y:37.203081 u:36.831520 v:36.178190 average:..."
    const std::size_t at = text.rfind("PSNR y:");
    if (at == std::string::npos) {
        if (error != nullptr)
            *error = cmd + ": no PSNR line\n" + text;
        return std::nullopt;
    }
    // The 7 skips "PSNR y:" and the value ends at the next blank, giving "37.203081" for the line
    // above.
    const std::string value = text.substr(at + 7, text.find(' ', at + 7) - (at + 7));
    // Identical luma has no error to divide by, so ffmpeg prints inf instead of a number.
    if (value == "inf")
        return std::numeric_limits<double>::infinity();
    char* end = nullptr;
    const double psnr = std::strtod(value.c_str(), &end);
    // strtod leaves end at the start when it could convert nothing, which tells a bad value from a
    // real 0.
    if (end == value.c_str()) {
        if (error != nullptr)
            *error = cmd + ": unreadable PSNR " + value;
        return std::nullopt;
    }
    return psnr;
}

} // namespace

std::optional<double> ffmpegPsnrY(const std::string& streamPath, const std::string& yuvPath, int width, int height,
                                  std::string* error)
{
    return psnrY("-i " + shellQuoted(streamPath), yuvPath, width, height, error);
}

std::optional<double> ffmpegPsnrYOfRaw(const std::string& decodedYuvPath, const std::string& yuvPath, int width,
                                       int height, std::string* error)
{
    return psnrY("-f rawvideo -pix_fmt yuv420p -s " + size(width, height) + " -i " + shellQuoted(decodedYuvPath), yuvPath,
                 width, height, error);
}

namespace {

// Least-squares cubic c0 + c1·t + c2·t² + c3·t³ through (x, y), with t = x − centre so
// that the normal equations stay well conditioned at PSNRs around 40.
std::optional<std::array<double, 4>> cubicFit(const std::vector<double>& x, const std::vector<double>& y, double centre)
{
    // The normal equations as a 4x5 matrix: columns 0 to 3 hold sums of products of powers of t,
    // column 4 the sums with y.
    double a[4][5] = {};
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double t = x[k] - centre;
        const double p[4] = {1, t, t * t, t * t * t};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                a[i][j] += p[i] * p[j];
            a[i][4] += p[i] * y[k];
        }
    }
    // Gauss-Jordan elimination with row pivoting. Each column is cleared above and below the
    // diagonal, so no back substitution is needed and each coefficient is one division at the end.
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        // No usable pivot means the points do not determine a cubic, as with fewer than four
        // distinct x.
        if (std::fabs(a[pivot][col]) < 1e-12)
            return std::nullopt;
        for (int j = 0; j < 5; ++j)
            std::swap(a[col][j], a[pivot][j]);
        for (int r = 0; r < 4; ++r) {
            if (r == col)
                continue;
            const double f = a[r][col] / a[col][col];
            // Starting at col is enough, since the pivot row is already zero to its left.
            for (int j = col; j < 5; ++j)
                a[r][j] -= f * a[col][j];
        }
    }
    std::array<double, 4> c{};
    for (int i = 0; i < 4; ++i)
        c[static_cast<std::size_t>(i)] = a[i][4] / a[i][i];
    return c;
}

// The integral of the cubic (in t = x − centre) from lo to hi.
double integral(const std::array<double, 4>& c, double centre, double lo, double hi)
{
    auto primitive = [&](double x) {
        const double t = x - centre;
        return c[0] * t + c[1] * t * t / 2 + c[2] * t * t * t / 3 + c[3] * t * t * t * t / 4;
    };
    return primitive(hi) - primitive(lo);
}

// One curve ready for fitting: psnr and logRate are parallel, and lo and hi bound the measured
// PSNR.
struct Curve {
    std::vector<double> psnr;
    std::vector<double> logRate;
    double lo = 0;
    double hi = 0;
};

std::optional<Curve> curve(const std::vector<RatePoint>& points)
{
    Curve c;
    for (const RatePoint& p : points) {
        // Written as a negated comparison so that a NaN rate is refused too. An infinite PSNR,
        // which identical pictures produce, also ends here.
        if (!(p.rate > 0) || !std::isfinite(p.rate) || !std::isfinite(p.psnr))
            return std::nullopt;
        // One repeated PSNR rejects the whole curve, however many points it has.
        for (double seen : c.psnr)
            if (seen == p.psnr)
                return std::nullopt;
        c.psnr.push_back(p.psnr);
        c.logRate.push_back(std::log(p.rate));
    }
    if (c.psnr.size() < 4)
        return std::nullopt;
    c.lo = *std::min_element(c.psnr.begin(), c.psnr.end());
    c.hi = *std::max_element(c.psnr.begin(), c.psnr.end());
    return c;
}

} // namespace

std::optional<double> bdRate(const std::vector<RatePoint>& reference, const std::vector<RatePoint>& test)
{
    const std::optional<Curve> a = curve(reference);
    const std::optional<Curve> b = curve(test);
    if (!a || !b)
        return std::nullopt;
    // Only the overlap is compared, so neither cubic is used outside its measured points: 30 to 40
    // dB and 34 to 43 dB share 34 to 40.
    const double lo = std::max(a->lo, b->lo);
    const double hi = std::min(a->hi, b->hi);
    if (!(hi > lo))
        return std::nullopt;
    // Both fits and both integrals must use this same centre, because the coefficients only hold
    // for t measured from it.
    const double centre = (lo + hi) / 2;
    const auto fa = cubicFit(a->psnr, a->logRate, centre);
    const auto fb = cubicFit(b->psnr, b->logRate, centre);
    if (!fa || !fb)
        return std::nullopt;
    // The mean gap in ln(rate) becomes a ratio again through exp: if test needs 0.9 times the bits
    // throughout, the average is ln 0.9, about -0.105, and the result is -10.
    const double average = (integral(*fb, centre, lo, hi) - integral(*fa, centre, lo, hi)) / (hi - lo);
    return (std::exp(average) - 1) * 100;
}

} // namespace com::morvane::h264::testkit
