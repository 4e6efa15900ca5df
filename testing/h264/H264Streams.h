#pragma once

// Real streams for the H.264 tests: made at test time by ffmpeg (lavfi source to raw
// YUV) and the x264 command-line encoder into a per-run temporary folder, split into
// packets of each framing, and read back through ffmpeg's trace_headers filter as
// the header oracle.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

struct StreamRecipe {
    // A lavfi source with filters allowed ("smptehdbars,noise=alls=20"), or one of the
    // drawn contents "desktop" and "checkerboard" (see contentGraph).
    std::string source = "testsrc2";
    int width = 176;
    int height = 144;
    int frames = 10;
    std::string x264Options;          // e.g. "--profile main --bframes 3"
};

struct CorpusEntry {
    const char* name;
    StreamRecipe recipe;
};

// The x264 corpus shared by the parser and decoder suites: QCIF and CIF streams of
// 10 to 30 frames over the option axes, plus one 1280x720 and one 1366x768 stream.
std::vector<CorpusEntry> x264Corpus();
// Streams outside the supported subset, with the code the decoder gives them.
struct OutOfSubsetEntry {
    const char* name;
    StreamRecipe recipe;
    int code;
};
std::vector<OutOfSubsetEntry> x264OutOfSubset();
// Baseline streams of the openh264 harness (StreamRecipe::x264Options holds its
// arguments): slices, long-term references and temporal layers.
std::vector<CorpusEntry> openh264Corpus();

// The lavfi graph of a recipe's source at its size, 25 frames a second:
// - a lavfi source ("testsrc2", "mandelbrot", "smptehdbars", ...) gets the size and rate,
//   and the filters after its first comma follow it;
// - "desktop": a still of windows, title bars, text-like lines, a grid and a task bar
//   drawn with drawbox and drawgrid, zoomed into by zoompan from 1 towards 2 over the frames;
// - "checkerboard": 8x8 luma squares of 0 and 255 moving 2 samples right a frame,
//   chroma squares of 0 and 255 (U and V opposite) moving with them.
// Filters after a comma apply to the drawn contents too.
std::string contentGraph(const std::string& source, int width, int height, int frames);

// The lavfi sources of the encoder tests, by what they exercise: synthetic motion,
// fine detail, flat bars with noise, screen content and extreme samples.
extern const char* const kContentTestsrc2;      // "testsrc2"
extern const char* const kContentMandelbrot;    // "mandelbrot"
extern const char* const kContentBarsNoise;     // "smptehdbars,noise=alls=20:allf=t"
extern const char* const kContentDesktop;       // "desktop"
extern const char* const kContentCheckerboard;  // "checkerboard"

class H264StreamMaker {
public:
    // Works in a new folder under $TMPDIR (or /tmp), or under parent (e.g. /dev/shm
    // for benchmarks that read their content from memory); removed at destruction.
    H264StreamMaker();
    explicit H264StreamMaker(const std::string& parent);
    ~H264StreamMaker();
    H264StreamMaker(const H264StreamMaker&) = delete;
    H264StreamMaker& operator=(const H264StreamMaker&) = delete;

    // True when ffmpeg and x264 can be run.
    static bool toolsAvailable();
    // One maker for the whole test program, so that every suite in it shares the
    // content and streams made once. Test thread only.
    static H264StreamMaker& shared();
    // The raw I420 file of the recipe's source (frames of width x height, 4:2:0,
    // packed), made on first use; empty on failure, with lastError().
    std::string rawYuv(const StreamRecipe& recipe);
    // Its bytes, read once and kept; empty on failure.
    const Bytes& content(const StreamRecipe& recipe);
    // The path of the Annex B stream for the recipe, made on first use; empty on failure,
    // with the command and its output in lastError().
    std::string make(const StreamRecipe& recipe);
    // The same through the openh264 harness; empty when the harness was not built.
    std::string makeOpenH264(const StreamRecipe& recipe);
    const std::string& folder() const { return m_dir; }
    const std::string& lastError() const { return m_error; }

private:
    std::string source(const StreamRecipe& recipe, std::string* lavfi);
    // The stream of the recipe's source made by command(yuv, out) into a new file, once
    // for each encoder, source and options.
    std::string encode(const StreamRecipe& recipe, const std::string& encoder,
                       const std::function<std::string(const std::string&, const std::string&)>& command);

    std::string m_dir;
    std::string m_error;
    std::map<std::string, std::string> m_made;     // source and options -> stream path
    std::map<std::string, std::string> m_sources;  // source and length -> raw YUV path
    std::map<std::string, Bytes> m_content;        // raw YUV path -> its bytes
    int m_counter = 0;
};

// Runs a shell command; returns its exit status and collects stdout+stderr.
int runCommand(const std::string& command, std::string* output);
// The text as one shell word, quotes inside included.
std::string shellQuoted(const std::string& text);
Bytes readBinaryFile(const std::string& path);

// Splits an Annex B byte stream into packets of one NAL unit each, start code kept
// and trailing zero bytes dropped.
std::vector<Bytes> splitAnnexB(const Bytes& stream);
// A packet of splitAnnexB as a bare NAL unit without start code and emulation
// prevention (framing 0), or kept with its start code (framing 1).
Bytes toPlainNal(const Bytes& annexBPacket);

// The reverse of the two above for the camera's frame buffers: records of a 4-byte
// little-endian length and a bare NAL unit (framing 0) become an Annex B stream,
// each unit with a start code and emulation prevention; empty records add
// nothing. False (with out as far as it got) when the records do not add up.
bool annexBFromFrameBuffer(const Bytes& records, Bytes& out);

// One NAL unit as ffmpeg's trace_headers shows it: its title and its syntax elements
// in bitstream order.
struct OracleUnit {
    std::string title;  // "Sequence Parameter Set", "Picture Parameter Set", "Slice Header", ...
    std::vector<std::pair<std::string, int64_t>> fields;
    std::vector<int64_t> values(const std::string& name) const;
};

// The units of the stream's packets (the extradata copy is left out).
std::vector<OracleUnit> headerOracle(const std::string& streamPath, std::string* error = nullptr);

} // namespace com::morvane::h264::testkit
