#include "H264Streams.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace com::morvane::h264::testkit {

int runCommand(const std::string& command, std::string* output)
{
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> buf{};
    std::string text;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe))
        text.append(buf.data(), n);
    const int status = pclose(pipe);
    if (output != nullptr)
        *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

H264StreamMaker::H264StreamMaker()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kmo-h264-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr)
        m_dir = buffer.data();
}

H264StreamMaker::~H264StreamMaker()
{
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool H264StreamMaker::toolsAvailable()
{
    return runCommand("ffmpeg -version", nullptr) == 0 && runCommand("x264 --version", nullptr) == 0;
}

std::string H264StreamMaker::make(const StreamSpec& spec)
{
    if (m_dir.empty()) {
        m_error = "no temporary folder";
        return {};
    }
    const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    std::string lavfi = spec.source;
    const std::size_t comma = lavfi.find(',');
    const std::string head = comma == std::string::npos ? lavfi : lavfi.substr(0, comma);
    const std::string tail = comma == std::string::npos ? "" : lavfi.substr(comma);
    lavfi = head + "=size=" + size + ":rate=25" + tail;
    const std::string key = lavfi + " " + std::to_string(spec.frames) + " | " + spec.x264Options;
    if (auto it = m_made.find(key); it != m_made.end())
        return it->second;

    const std::string stem = m_dir + "/s" + std::to_string(++m_counter);
    const std::string yuv = stem + ".yuv";
    const std::string out = stem + ".264";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -f lavfi -i '" + lavfi + "' -frames:v "
        + std::to_string(spec.frames) + " -pix_fmt yuv420p -f rawvideo '" + yuv + "'";
    const std::string x264 = "x264 --quiet --threads 1 --input-res " + size + " --fps 25 " + spec.x264Options
        + " -o '" + out + "' '" + yuv + "'";
    std::string log;
    if (runCommand(ffmpeg, &log) != 0) {
        m_error = ffmpeg + "\n" + log;
        return {};
    }
    if (runCommand(x264, &log) != 0) {
        m_error = x264 + "\n" + log;
        return {};
    }
    std::error_code ignored;
    std::filesystem::remove(yuv, ignored);
    m_made[key] = out;
    return out;
}

std::vector<Bytes> splitAnnexB(const Bytes& s)
{
    std::vector<std::size_t> starts;  // offsets of the first byte of each start code
    std::vector<std::size_t> bodies;  // offsets of the NAL header bytes
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const std::size_t sc = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            starts.push_back(sc);
            bodies.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        while (end > bodies[k] && s[end - 1] == 0)
            --end;
        const std::size_t from = starts[k];
        Bytes p(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(end));
        if (p.size() > bodies[k] - from)
            out.push_back(std::move(p));
    }
    return out;
}

Bytes toPlainNal(const Bytes& p)
{
    const std::size_t sc = p.size() > 2 && p[2] == 0 ? 4 : 3;
    Bytes out;
    int zeros = 0;
    for (std::size_t i = sc; i < p.size(); ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<int64_t> OracleUnit::values(const std::string& name) const
{
    std::vector<int64_t> out;
    for (const auto& [n, v] : fields)
        if (n == name)
            out.push_back(v);
    return out;
}

std::vector<OracleUnit> headerOracle(const std::string& path, std::string* error)
{
    std::string text;
    const std::string cmd = "ffmpeg -nostdin -nostats -i '" + path + "' -c:v copy -bsf:v trace_headers -f null -";
    if (runCommand(cmd, &text) != 0) {
        if (error != nullptr)
            *error = cmd + "\n" + text;
        return {};
    }
    static const std::regex field(R"(^\[trace_headers @ [^\]]*\] \d+\s+(\S+)\s+[01]+ = (-?\d+)\s*$)");
    static const std::regex title(R"(^\[trace_headers @ [^\]]*\] ([A-Za-z][^\n]*?)\s*$)");
    std::vector<OracleUnit> units;
    bool inPackets = false;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, field)) {
            if (inPackets && !units.empty())
                units.back().fields.emplace_back(m[1].str(), std::stoll(m[2].str()));
        } else if (std::regex_match(line, m, title)) {
            const std::string t = m[1].str();
            if (t.rfind("Packet:", 0) == 0) {
                inPackets = true;
            } else if (inPackets) {
                units.push_back(OracleUnit{t, {}});
            }
        }
    }
    return units;
}

} // namespace com::morvane::h264::testkit
