/*
 * Supplies tests with scratch directories, a shell runner, file access, PNM pictures, generated
 * test images, an error measure and a stream held in memory. Pictures are stored row by row
 * without padding, so pixel (x, y) lies at y * width + x, the order in which PNM files hold their
 * samples too. Failures are reported in different ways: a bad PNM or a failed mkdtemp throws,
 * while run and MemoryStream answer with a status.
 */
#include "PictureTools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kmo_test {

ScratchDir::ScratchDir()
{
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string, and it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kmo_pictures_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
}

ScratchDir::~ScratchDir()
{
    // The overload with an error code does not throw for a file that cannot be removed, which
    // would end the program when it happens in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

// The command passes through the shell, so callers must quote paths with spaces. The status is the
// exit code, or -1 if the command did not exit normally, for example when a signal ended it.
RunResult run(const std::string& command)
{
    RunResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char chunk[4096];
    size_t n = 0;
    // The pipe is emptied before pclose, since a child blocked on a full pipe would never end.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<unsigned char> readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, just like an empty file; readPnm then
    // rejects it for its missing magic.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const FSpace::TFBinary<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

void writePpm(const std::string& path, const Picture& picture)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    // Writes the pixels as raw samples, which requires Pixel to be exactly three bytes in the
    // order r, g, b.
    out.write(reinterpret_cast<const char*>(picture.pixels.data()), static_cast<std::streamsize>(picture.pixels.size() * 3));
}

Picture readPnm(const std::string& path)
{
    const std::vector<unsigned char> bytes = readFile(path);
    Picture p;
    size_t at = 0;
    // Skips comments and leading white space, then consumes exactly one white-space byte after the
    // token. After the maximum value that leaves at on the first sample; skipping further could
    // swallow a sample that happens to look like a space.
    auto token = [&]() {
        std::string t;
        while (at < bytes.size()) {
            const char c = static_cast<char>(bytes[at]);
            if (c == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
                if (!t.empty())
                    break;
            } else {
                t += c;
                ++at;
            }
        }
        return t;
    };
    const std::string magic = token();
    p.width = std::atoi(token().c_str());
    p.height = std::atoi(token().c_str());
    const int maxval = std::atoi(token().c_str());
    if ((magic != "P5" && magic != "P6") || (maxval != 255 && maxval != 65535))
        throw std::runtime_error("unexpected PNM " + path);
    const size_t n = static_cast<size_t>(p.width) * p.height;
    const size_t channels = magic == "P6" ? 3 : 1;
    const size_t sample = maxval == 255 ? 1 : 2;  // 16-bit samples: the high byte, first
    if (bytes.size() < at + n * channels * sample)
        throw std::runtime_error("short PNM " + path);
    p.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* s = &bytes[at + i * channels * sample];
        // With 16-bit samples, sample is 2, so s[0], s[2] and s[4] are the high bytes of the three
        // channels. Grey pictures repeat their one value in all three.
        p.pixels[i] = channels == 3 ? Pixel{s[0], s[sample], s[2 * sample]} : Pixel{s[0], s[0], s[0]};
    }
    return p;
}

Picture uiBlock(int width, int height)
{
    Picture p{width, height, std::vector<Pixel>(static_cast<size_t>(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The first rule that matches wins, so the title bar hides text and text lies over the
            // side panel. A mark fills 4 × 7 pixels of a 6 × 10 cell wherever the cell's column
            // and row add up to a multiple of 7, as in cell (4, 3).
            Pixel c{240, 240, 240};
            if (y < height / 8)
                c = Pixel{40, 80, 160};  // title bar
            else if ((x / 6 + y / 10) % 7 == 0 && (y % 10) < 7 && (x % 6) < 4)
                c = Pixel{20, 20, 20};  // "text"
            else if (x > width * 3 / 4)
                c = Pixel{200, 210, 220};  // side panel
            p.pixels[static_cast<size_t>(y) * width + x] = c;
        }
    return p;
}

Picture photoBlock(int width, int height)
{
    Picture p{width, height, std::vector<Pixel>(static_cast<size_t>(width) * height)};
    // A fixed seed makes the noise, and so the picture, the same on each run.
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Reduces the generator's upper bits to 0 to 16 and shifts them to -8 to 8; all three
            // channels share the value. Red thus stays between 128 - 108 = 20 and 236.
            const int noise = static_cast<int>((seed >> 16) % 17) - 8;
            auto clamp = [](double v) { return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
            const double r = 128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.03) + noise;
            const double g = 100 + 80 * std::sin((x + y) * 0.02) + noise;
            const double b = 90 + 60 * std::cos(x * 0.07 - y * 0.04) + noise;
            p.pixels[static_cast<size_t>(y) * width + x] = Pixel{clamp(r), clamp(g), clamp(b)};
        }
    return p;
}

Picture distinctColours(int width, int height, int n)
{
    Picture p{width, height, std::vector<Pixel>(static_cast<size_t>(width) * height)};
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        const int k = static_cast<int>(i % static_cast<size_t>(n));
        // Red takes the low byte and green the high one, so colours stay distinct up to n = 65536.
        // With n = 300, k = 299 gives {43, 1, 7}. The picture needs at least n pixels to show them
        // all, and n must not be 0.
        p.pixels[i] = Pixel{static_cast<unsigned char>(k & 0xFF), static_cast<unsigned char>(k >> 8), 7};
    }
    return p;
}

Picture pictureOf(FSpace::FEncPicture<Pixel>& coder)
{
    Picture p;
    p.width = coder.Width();
    p.height = coder.Height();
    Pixel* data = nullptr;
    coder.getData(&data);
    // Copies the pixels, so the result does not depend on the coder's buffer. Without data the
    // size is still set but pixels stays empty.
    if (data != nullptr && p.width > 0 && p.height > 0)
        p.pixels.assign(data, data + static_cast<size_t>(p.width) * p.height);
    return p;
}

// Runs over the pixels of a, so b must have at least as many. Equal pictures give 99, which also
// avoids dividing by a zero error; if every channel is off by 1, the mean square is 1 and the
// result about 48.1 dB.
double psnr(const Picture& a, const Picture& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const int d[3] = {a.pixels[i].r - b.pixels[i].r, a.pixels[i].g - b.pixels[i].g, a.pixels[i].b - b.pixels[i].b};
        for (int v : d)
            sum += v * v;
    }
    if (sum == 0)
        return 99;
    const double mse = sum / (3.0 * static_cast<double>(a.pixels.size()));
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// The end of the data is no error: the result stays 0 and count falls short of length, down to 0.
// The position is kept for the next call.
int MemoryStream::read(char* buffer, long length, long& count)
{
    count = 0;
    while (count < length && pos < bytes.size())
        buffer[count++] = static_cast<char>(bytes[pos++]);
    return 0;
}

int MemoryStream::write(const char* data, long length, long& count)
{
    count = 0;
    // A refused write takes nothing: count stays 0, bytes is unchanged, and the non-zero result
    // marks the failure.
    if (failWrites)
        return 5;
    // Appends at the end whatever the read position is, so a later read goes on from pos into the
    // new bytes.
    bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(data), reinterpret_cast<const unsigned char*>(data) + length);
    count = length;
    return 0;
}

}  // namespace kmo_test
