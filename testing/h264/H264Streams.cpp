/*
 * Makes H.264 test streams with command-line tools and takes them apart for comparison. A recipe
 * becomes a lavfi graph, ffmpeg renders it to raw YUV, an encoder turns that into an Annex B file,
 * and splitAnnexB and toPlainNal cut the file into NAL units. H264StreamMaker keeps every result
 * in one temporary folder and in maps keyed by what produced it, so equal recipes run the tools
 * once. Failures come back as empty values, with the reason in lastError(). headerOracle gives an
 * independent reading of the headers through ffmpeg.
 */
#include "H264Streams.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cctype>
#include <sstream>

namespace com::morvane::h264::testkit {

// Each entry changes an option or two, so a failing name points at the coding tool involved. The
// two helpers differ in size and default content: q gives 176x144 of testsrc2 and cif gives
// 352x288 of mandelbrot, both 10 frames unless told otherwise.
std::vector<CorpusEntry> x264Corpus()
{
    const std::string fade = "testsrc2,fade=in:0:12";
    auto q = [](const char* opts, int frames = 10, std::string src = "testsrc2") {
        return StreamRecipe{std::move(src), 176, 144, frames, opts};
    };
    auto cif = [](const char* opts, int frames = 10, std::string src = "mandelbrot") {
        return StreamRecipe{std::move(src), 352, 288, frames, opts};
    };
    return {
        {"baseline", q("--profile baseline", 12)},
        {"main cabac", q("--profile main --bframes 2")},
        {"main cavlc", cif("--profile main --no-cabac --bframes 2")},
        {"high cabac", cif("--profile high")},
        {"high cavlc", q("--profile high --no-cabac")},
        {"bframes 0", q("--bframes 0")},
        {"bframes 1", cif("--bframes 1")},
        {"bframes 3 pyramid none", q("--bframes 3 --b-pyramid none", 16)},
        {"bframes 3 pyramid normal", cif("--bframes 3 --b-pyramid normal", 16)},
        {"direct spatial", q("--bframes 2 --direct spatial")},
        {"direct temporal", q("--bframes 2 --direct temporal --no-cabac")},
        {"weightb", cif("--bframes 3 --weightb", 12, "testsrc2,fade=in:0:12")},
        {"ref 1", q("--ref 1")},
        {"ref 4", cif("--ref 4 --bframes 2", 12)},
        {"ref 16", q("--ref 16 --bframes 3 --b-pyramid normal", 30)},
        {"weightp 0 fade", q("--weightp 0", 15, fade)},
        {"weightp 2 fade", cif("--weightp 2 --ref 3", 15, fade)},
        {"weightp 2 fade cavlc", q("--weightp 2 --ref 3 --no-cabac", 15, fade)},
        {"slices 4", cif("--slices 4")},
        {"slice max size 600", cif("--slice-max-size 600 --no-cabac")},
        {"8x8dct", q("--8x8dct --no-cabac")},
        {"no 8x8dct", q("--no-8x8dct")},
        {"constrained intra", q("--constrained-intra", 10, "smptehdbars,noise=alls=30:allf=t")},
        {"qp 1", q("--qp 1", 10, "smptehdbars,noise=alls=30:allf=t")},
        {"qp 1 cavlc", q("--qp 1 --no-cabac", 10, "smptehdbars,noise=alls=30:allf=t")},
        {"qp 51", cif("--qp 51")},
        {"crop rect", q("--crop-rect 2,4,6,8")},
        {"keyint 1", q("--keyint 1")},
        {"720p", StreamRecipe{"testsrc2", 1280, 720, 3, "--bframes 1"}},
        {"1366x768", StreamRecipe{"mandelbrot", 1366, 768, 3, "--no-cabac"}},
    };
}

// Three frames are enough here, because the entries are about the code expected for the stream and
// not about its pictures.
std::vector<OutOfSubsetEntry> x264OutOfSubset()
{
    auto q = [](const char* opts) { return StreamRecipe{"testsrc2", 176, 144, 3, opts}; };
    return {
        {"interlaced", q("--tff"), 0x202D},
        {"10-bit", q("--output-depth 10"), 0x2012},
        {"4:2:2", q("--output-csp i422"), 0x200E},
        {"4:0:0", q("--output-csp i400"), 0x200E},
        {"jvt matrices", q("--cqm jvt"), 0x202D},
    };
}

// The last recipe field holds the harness's own arguments here, not x264 options, so these entries
// belong with makeOpenH264 and not make.
std::vector<CorpusEntry> openh264Corpus()
{
    auto q = [](const char* args, int frames = 12) { return StreamRecipe{"testsrc2", 176, 144, frames, args}; };
    return {
        {"openh264 baseline", q("")},
        {"openh264 slices 4", StreamRecipe{"mandelbrot", 352, 288, 10, "slices 4"}},
        {"openh264 long-term references", q("ltr", 16)},
        {"openh264 temporal layers 3", q("layers 3 refs 4", 16)},
        {"openh264 long-term, layers and slices", q("ltr layers 2 slices 2", 16)},
    };
}

// Returns -1 when the pipe cannot be opened or the command did not exit normally, for example on a
// signal. The redirection is appended to the text, so in a chain such as a && b it would cover b
// alone.
int runCommand(const std::string& command, std::string* output)
{
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> buf{};
    std::string text;
    // Reads to the end before pclose even when the caller wants no output; a child that fills the
    // pipe would otherwise block.
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe))
        text.append(buf.data(), n);
    const int status = pclose(pipe);
    if (output != nullptr)
        *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readBinaryFile(const std::string& path)
{
    // In one read: pictures of tens of megabytes, byte by byte through a
    // stream iterator, cost more than the encoding under a sanitizer.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream is opened at its end, so tellg gives the size. A file that cannot be opened
    // counts as -1 and, like an empty one, returns no bytes.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0)
        return {};
    Bytes bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Keeps what was really read, should the file be shorter by then.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

H264StreamMaker::H264StreamMaker() : H264StreamMaker(std::string()) {}

// A failed mkdtemp leaves m_dir empty instead of throwing; source and encode check for that and
// report it through lastError().
H264StreamMaker::H264StreamMaker(const std::string& parent)
{
    const char* base = std::getenv("TMPDIR");
    const std::string folder = !parent.empty() ? parent : base && *base ? base : "/tmp";
    std::string pattern = folder + "/kmo-h264-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr)
        m_dir = buffer.data();
}

H264StreamMaker::~H264StreamMaker()
{
    if (!m_dir.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool H264StreamMaker::toolsAvailable()
{
    // Asked once per program: suites ask before every table of cases.
    static const bool available =
        runCommand("ffmpeg -version", nullptr) == 0 && runCommand("x264 --version", nullptr) == 0;
    return available;
}

// The text as one shell word, quotes inside included.
std::string shellQuoted(const std::string& text)
{
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'. The checkerboard graph depends on
    // this, as it contains quotes itself.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const char* const kContentTestsrc2 = "testsrc2";
const char* const kContentMandelbrot = "mandelbrot";
const char* const kContentBarsNoise = "smptehdbars,noise=alls=20:allf=t";
const char* const kContentDesktop = "desktop";
const char* const kContentCheckerboard = "checkerboard";

// The size goes right after the source name and the caller's filters follow: testsrc2,fade=in:0:12
// at 176x144 becomes testsrc2=size=176x144:rate=25,fade=in:0:12. The result is also part of the
// cache keys, so the same input must give the same text.
std::string contentGraph(const std::string& source, int width, int height, int frames)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::size_t comma = source.find(',');
    const std::string head = comma == std::string::npos ? source : source.substr(0, comma);
    const std::string tail = comma == std::string::npos ? "" : source.substr(comma);
    if (head == kContentDesktop) {
        // Positions are shares of the picture, so every size shows the same scene.
        auto box = [](const char* x, const char* y, const char* w, const char* h, const char* colour,
                      const char* thickness = "fill") {
            return std::string(",drawbox=x=") + x + ":y=" + y + ":w=" + w + ":h=" + h + ":color=" + colour
                + ":t=" + thickness;
        };
        std::string g = "color=c=0x3a6ea5:size=" + size + ":rate=25,format=yuv420p";
        g += ",drawgrid=w=iw/24:h=ih/16:t=1:color=0x4a7eb5";
        g += box("iw*0.04", "ih*0.06", "iw*0.56", "ih*0.62", "white");
        g += box("iw*0.04", "ih*0.06", "iw*0.56", "ih*0.05", "0x2b579a");
        g += box("iw*0.04", "ih*0.06", "iw*0.56", "ih*0.62", "black", "1");
        for (int line = 0; line < 8; ++line) {
            const std::string y = "ih*" + std::to_string(0.14 + 0.06 * line).substr(0, 4);
            const std::string w = "iw*" + std::to_string(0.20 + 0.04 * (line % 4)).substr(0, 4);
            g += box("iw*0.07", y.c_str(), w.c_str(), "ih*0.015", "0x303030");
        }
        g += box("iw*0.48", "ih*0.30", "iw*0.46", "ih*0.52", "0xf0f0f0");
        g += box("iw*0.48", "ih*0.30", "iw*0.46", "ih*0.05", "0x8a2be2");
        g += box("iw*0.50", "ih*0.40", "iw*0.18", "ih*0.14", "0xe81123");
        g += box("iw*0.72", "ih*0.40", "iw*0.18", "ih*0.14", "0x107c10");
        g += box("iw*0.48", "ih*0.30", "iw*0.46", "ih*0.52", "0x202020", "2");
        g += box("0", "ih*0.93", "iw", "ih*0.07", "0x202020");
        g += box("iw*0.01", "ih*0.945", "iw*0.05", "ih*0.04", "0x0078d7");
        // The zoom reaches 2 at the last frame: a step small enough to look like a zoom
        // and large enough that the integer crop zoompan takes moves every frame.
        const std::string n = std::to_string(frames > 0 ? frames : 1);
        // The value of n is at least 1, so the zoom expression never divides by zero. The quotes
        // protect the expressions within the graph.
        g += ",zoompan=z='1+on/" + n + "':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/3':d=" + n + ":s=" + size
            + ":fps=25,format=yuv420p";
        return g + tail;
    }
    if (head == kContentCheckerboard) {
        // Chroma planes have half the luma size in 4:2:0, so squares of 4 samples and a step of 1
        // per frame match luma squares of 8 and a step of 2. At X=0, Y=0, luma is 0 in frame 0 and
        // 255 in frame 4, where floor(8/8) is 1.
        const std::string chroma = "255*mod(floor((X+N)/4)+floor(Y/4),2)";
        return "color=c=black:size=" + size + ":rate=25,format=yuv420p,geq=lum='255*mod(floor((X+2*N)/8)+floor(Y/8),2)'"
            + ":cb='" + chroma + "':cr='255-" + chroma + "'" + tail;
    }
    return head + "=size=" + size + ":rate=25" + tail;
}

// Built on first use and destroyed at program exit, which removes its folder. The maps and m_error
// have no lock.
H264StreamMaker& H264StreamMaker::shared()
{
    static H264StreamMaker maker;
    return maker;
}

std::string H264StreamMaker::rawYuv(const StreamRecipe& recipe)
{
    std::string lavfi;
    return source(recipe, &lavfi);
}

// The reference stays valid while the maker lives, because a std::map does not move its elements
// when others are added. On failure it refers to a shared empty value.
const Bytes& H264StreamMaker::content(const StreamRecipe& recipe)
{
    static const Bytes none;
    const std::string path = rawYuv(recipe);
    if (path.empty())
        return none;
    auto it = m_content.find(path);
    if (it == m_content.end())
        it = m_content.emplace(path, readBinaryFile(path)).first;
    return it->second;
}

// Fills lavfiOut before anything can fail, since encode builds its own key from the same graph
// text.
std::string H264StreamMaker::source(const StreamRecipe& recipe, std::string* lavfiOut)
{
    const std::string lavfi = contentGraph(recipe.source, recipe.width, recipe.height, recipe.frames);
    *lavfiOut = lavfi;
    if (m_dir.empty()) {
        m_error = "no temporary folder";
        return {};
    }
    // Raw sources are shared by every stream made from the same source and length.
    const std::string sourceKey = lavfi + " " + std::to_string(recipe.frames);
    // The graph text already contains the size, so adding the frame count is enough to tell
    // sources apart.
    if (auto it = m_sources.find(sourceKey); it != m_sources.end())
        return it->second;
    // The number grows only after a success, so a failed attempt's file name is used again, and -y
    // lets ffmpeg overwrite it.
    const std::string yuv = m_dir + "/src" + std::to_string(m_sources.size()) + ".yuv";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -f lavfi -i " + shellQuoted(lavfi) + " -frames:v "
        + std::to_string(recipe.frames) + " -pix_fmt yuv420p -f rawvideo '" + yuv + "'";
    std::string log;
    if (runCommand(ffmpeg, &log) != 0) {
        m_error = ffmpeg + "\n" + log;
        return {};
    }
    // A graph that ends early (zoompan's frame count, a source with a duration) would
    // leave every later frame position off by a frame.
    const uintmax_t expected = uintmax_t(recipe.width) * recipe.height * 3 / 2 * uintmax_t(recipe.frames);
    std::error_code ec;
    // For 176x144 and 10 frames the file must hold 38016 * 10 = 380160 bytes.
    if (std::filesystem::file_size(yuv, ec) != expected || ec) {
        m_error = ffmpeg + "\nmade " + std::to_string(ec ? 0 : std::filesystem::file_size(yuv, ec)) + " bytes, not "
            + std::to_string(expected);
        return {};
    }
    m_sources[sourceKey] = yuv;
    return yuv;
}

// The encoder name is in the key so that x264 and openh264 streams of the same source and options
// stay apart. The callback runs before encode returns, if at all, so it may capture the recipe by
// reference.
std::string H264StreamMaker::encode(const StreamRecipe& recipe, const std::string& encoder,
                                    const std::function<std::string(const std::string&, const std::string&)>& command)
{
    if (m_dir.empty()) {
        m_error = "no temporary folder";
        return {};
    }
    std::string lavfi;
    const std::string yuv = source(recipe, &lavfi);
    if (yuv.empty())
        return {};
    const std::string key = encoder + " " + lavfi + " " + std::to_string(recipe.frames) + " | " + recipe.x264Options;
    if (auto it = m_made.find(key); it != m_made.end())
        return it->second;
    // The counter advances on failure too, so output left by a failed run is not mistaken for a
    // later stream.
    const std::string out = m_dir + "/s" + std::to_string(++m_counter) + ".264";
    const std::string cmd = command(yuv, out);
    std::string log;
    if (runCommand(cmd, &log) != 0) {
        m_error = cmd + "\n" + log;
        return {};
    }
    m_made[key] = out;
    return out;
}

// The options go into the shell command unquoted, so that one string can hold several arguments.
std::string H264StreamMaker::make(const StreamRecipe& recipe)
{
    return encode(recipe, "x264", [&recipe](const std::string& yuv, const std::string& out) {
        const std::string size = std::to_string(recipe.width) + "x" + std::to_string(recipe.height);
        return "x264 --quiet --threads 1 --input-res " + size + " --fps 25 " + recipe.x264Options + " -o '" + out
            + "' '" + yuv + "'";
    });
}

// KMO_OPENH264_MAKER is the harness program's path, set at build time. Without it the call fails
// like any other, with an empty path and a message.
std::string H264StreamMaker::makeOpenH264(const StreamRecipe& recipe)
{
#ifdef KMO_OPENH264_MAKER
    return encode(recipe, "openh264", [&recipe](const std::string& yuv, const std::string& out) {
        return std::string("'") + KMO_OPENH264_MAKER + "' '" + yuv + "' " + std::to_string(recipe.width) + " "
            + std::to_string(recipe.height) + " " + std::to_string(recipe.frames) + " '" + out + "' " + recipe.x264Options;
    });
#else
    (void)recipe;
    m_error = "the openh264 harness was not built (libopenh264-dev missing)";
    return {};
#endif
}

// Bytes before the first start code are dropped. For example, 00 00 00 01 67 00 00 01 68 gives 00
// 00 00 01 67 and 00 00 01 68.
std::vector<Bytes> splitAnnexB(const Bytes& s)
{
    std::vector<std::size_t> starts;  // offsets of the first byte of each start code
    std::vector<std::size_t> bodies;  // offsets of the NAL header bytes
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 belongs to a four-byte start code, so the packet begins there
            // and the previous one ends before it.
            const std::size_t sc = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            starts.push_back(sc);
            bodies.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        // Stops at the unit's first byte, so the start code's own bytes are never trimmed.
        while (end > bodies[k] && s[end - 1] == 0)
            --end;
        const std::size_t from = starts[k];
        Bytes p(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(end));
        // Leaves out a start code with nothing after it.
        if (p.size() > bodies[k] - from)
            out.push_back(std::move(p));
    }
    return out;
}

// Expects a packet that begins with a start code, as splitAnnexB makes them: a zero third byte
// means four bytes, otherwise three are skipped.
Bytes toPlainNal(const Bytes& p)
{
    const std::size_t sc = p.size() > 2 && p[2] == 0 ? 4 : 3;
    Bytes out;
    int zeros = 0;
    for (std::size_t i = sc; i < p.size(); ++i) {
        // The 3 after two zeros is left out and the count starts again, so 00 00 03 01 becomes 00
        // 00 01.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Appends to out without clearing it, so the buffers of several frames can be collected in one
// stream.
bool annexBFromFrameBuffer(const Bytes& records, Bytes& out)
{
    std::size_t at = 0;
    while (at < records.size()) {
        if (records.size() - at < 4)
            return false;
        const uint32_t n = uint32_t(records[at]) | uint32_t(records[at + 1]) << 8 | uint32_t(records[at + 2]) << 16
            | uint32_t(records[at + 3]) << 24;
        at += 4;
        // Compares with the bytes left instead of adding n to at, so a huge length cannot wrap
        // around.
        if (n > records.size() - at)
            return false;
        if (n > 0) {
            const Bytes unit = annexB(Bytes(records.begin() + long(at), records.begin() + long(at + n)));
            out.insert(out.end(), unit.begin(), unit.end());
        }
        at += n;
    }
    return true;
}

// A syntax element can occur several times in one unit, so all its values are returned in order;
// an absent name gives an empty list.
std::vector<int64_t> OracleUnit::values(const std::string& name) const
{
    std::vector<int64_t> out;
    for (const auto& [n, v] : fields)
        if (n == name)
            out.push_back(v);
    return out;
}

// The filter logs its trace to stderr, which runCommand merges into the text parsed here. An empty
// result can mean a failed command, so pass error to tell the cases apart.
std::vector<OracleUnit> headerOracle(const std::string& path, std::string* error)
{
    std::string text;
    const std::string cmd = "ffmpeg -nostdin -nostats -i '" + path + "' -c:v copy -bsf:v trace_headers -f null -";
    if (runCommand(cmd, &text) != 0) {
        if (error != nullptr)
            *error = cmd + "\n" + text;
        return {};
    }
    // Lines: "[trace_headers @ 0x...] <bit position> <name> <bits> = <value>", or a title.
    std::vector<OracleUnit> units;
    bool inPackets = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[trace_headers @ ", 0) != 0)
            continue;
        const std::size_t close = line.find("] ");
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string first;
        rest >> first;
        // Field lines start with a bit position and title lines do not, so the first character
        // tells them apart.
        const bool isField = !first.empty() && std::isdigit(static_cast<unsigned char>(first[0]));
        if (isField) {
            std::string name, bits, eq;
            long long value = 0;
            // The value is added to the latest title's unit. Lines that do not have the expected
            // shape are skipped.
            if (rest >> name >> bits >> eq >> value && eq == "=" && inPackets && !units.empty())
                units.back().fields.emplace_back(name, value);
            continue;
        }
        std::string t = line.substr(close + 2);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
            t.pop_back();
        // Titles before the first Packet: line come from the extradata; counting them would list
        // those parameter sets twice.
        if (t.rfind("Packet:", 0) == 0)
            inPackets = true;
        else if (inPackets)
            units.push_back(OracleUnit{t, {}});
    }
    return units;
}

} // namespace com::morvane::h264::testkit
