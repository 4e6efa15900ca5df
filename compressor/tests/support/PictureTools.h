#pragma once

// Shared by the picture coder tests: a scratch folder, the Debian picture
// tools run as child processes, PNM files, pictures made from formulas and
// an in-memory character stream.

#include <cstdint>
#include <string>
#include <vector>

#include "FEncCodec.h"
#include "FEncPicture.h"

namespace kmo_test {

using Pixel = FSpace::TFEncColorRgb<unsigned char>;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;
    bool operator==(const Picture&) const = default;
};

// A folder removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not end normally
    std::string output;  // standard output and standard error
};
// Runs a shell command line; the names in it are our own scratch paths.
RunResult run(const std::string& command);

std::vector<unsigned char> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
void writeFile(const std::string& path, const FSpace::TFBinary<unsigned char>& bytes);

// P6 from a picture; P5 and P6 read into RGB (grey repeated; of 16-bit samples the high byte).
void writePpm(const std::string& path, const Picture& picture);
Picture readPnm(const std::string& path);

// Deterministic test pictures: flat areas with text-like edges, and a smooth
// photo-like gradient with noise.
Picture uiBlock(int width, int height);
Picture photoBlock(int width, int height);
// A picture of exactly n distinct colours (n <= 65536), repeated over its pixels.
Picture distinctColours(int width, int height, int n);

// Everything the picture coder holds.
Picture pictureOf(FSpace::FEncPicture<Pixel>& coder);

// PSNR in dB of b against a (same size); 99 for identical pictures.
double psnr(const Picture& a, const Picture& b);

// A character stream over a byte vector.
class MemoryStream : public FSpace::FEncCharStream {
public:
    using FSpace::FEncCharStream::read;
    using FSpace::FEncCharStream::write;
    int read(char* buffer, long length, long& count) override;
    int write(const char* data, long length, long& count) override;
    MemoryStream* clone() override { return new MemoryStream(*this); }
    long long Size() override { return static_cast<long long>(bytes.size()); }
    bool BOS() override { return pos == 0; }
    bool EOS() override { return pos >= bytes.size(); }
    long long Position() override { return static_cast<long long>(pos); }
    int moveBegin() override { pos = 0; return 0; }
    int moveEnd() override { pos = bytes.size(); return 0; }
    int moveTo(long long p) override { pos = static_cast<size_t>(p); return 0; }
    int move(long long d) override { pos = static_cast<size_t>(static_cast<long long>(pos) + d); return 0; }
    int State() const override { return 0; }
    int close() override { return 0; }

    std::vector<unsigned char> bytes;
    size_t pos = 0;
    bool failWrites = false;
};

}  // namespace kmo_test
