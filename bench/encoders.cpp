// Our AES block encoder against OpenSSL's EVP AES-CBC on the same payloads
// (and Crypto++, the cipher it calls, alone on them: what bounds ours), and
// our zlib encoder (zlib's default level) against zlib at level 1.

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FEncCryptAes.h"
#include "FEncZLib.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// All three AES cases use this key. It must stay 32 bytes long, because EVP_aes_256_cbc reads that
// many and the other two are passed that length.
const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
// CBC needs a vector of one AES block, which is 16 bytes.
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<unsigned char> payload(size_t n) {
    std::vector<unsigned char> b(n);
    // The start value must not be zero: shifts and exclusive-ors of zero give zero, and the
    // payload would be all zeros. Being fixed, it gives each AES case the same bytes for a given
    // size.
    uint32_t x = 2463534242u;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<unsigned char>(x);
    }
    return b;
}

// A desktop-like picture: flat areas, gradients and text-like speckles, 4 bytes a pixel.
std::vector<unsigned char> screen(int width, int height) {
    std::vector<unsigned char> b(static_cast<size_t>(width) * height * 4);
    uint32_t x = 12345;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width; ++i) {
            unsigned char* p = &b[(static_cast<size_t>(y) * width + i) * 4];
            // Advanced for each pixel, text or not, so the sequence depends only on the position
            // in the picture. Unsigned overflow wraps.
            x = x * 1664525u + 1013904223u;
            // Text lies in every third band of 12 rows, starting with rows 12 to 23, and leaves
            // the first 7 of each 35 columns blank. The top four bits of x pass for 5 of their 16
            // values, so about 31 % of the pixels there turn dark.
            const bool text = (y / 12) % 3 == 1 && (i / 7) % 5 != 0 && (x >> 28) < 5;
            // The left quarter is flat. The rest runs from 0xE0 to 0xE7 over eight rows and then
            // starts again.
            const unsigned char base = i < width / 4 ? 0x30 : static_cast<unsigned char>(0xE0 + (y % 8));
            p[0] = text ? 0x10 : base;
            // Adds 0 to 31 from left to right, for example 16 at column 320 of 640. The cast keeps
            // the low byte of the sum.
            p[1] = text ? 0x10 : static_cast<unsigned char>(base + (i * 32 / width));
            p[2] = text ? 0x10 : base;
            p[3] = 0xFF;
        }
    }
    return b;
}

// The encoder object is built once before the loop, while the output is new each round. A return
// of 0 from encode means success.
void BM_AesCbc_Ours(benchmark::State& state) {
    const auto data = payload(static_cast<size_t>(state.range(0)));
    FEncCryptAes aes(true, kKey, 32, kIv);
    for (auto _ : state) {
        TFBinary<unsigned char> out;
        if (aes.encode(data.data(), static_cast<long>(data.size()), out) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same job: a fresh key schedule per call, CBC over the payload, a new output.
void BM_AesCbc_OpenSsl(benchmark::State& state) {
    const auto data = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // CBC padding adds 1 to 16 bytes, so 16 spare bytes are always enough. A payload of 1024
        // becomes 1040.
        std::vector<unsigned char> out(data.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n1 = 0;
        int n2 = 0;
        // The calls depend on one another, and || stops at the first failure. The final call
        // writes the padded block behind the n1 bytes already produced.
        if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) != 1)
            state.SkipWithError("EVP failed");
        // Reached after a failure too, so the context is released in each round.
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The library our encoder calls, kept keyed and restarted at the vector per
// call, into one reused buffer: no length field, allocation or padding.
void BM_AesCbc_CryptoPP(benchmark::State& state) {
    const auto data = payload(static_cast<size_t>(state.range(0)));
    // With no padding the output is as long as the input. This works only for whole 16-byte
    // blocks, which the three registered sizes are.
    std::vector<unsigned char> out(data.size());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(kKey, sizeof kKey, kIv);
    for (auto _ : state) {
        // Without this each round would chain on from the last block of the round before, and the
        // output would differ from round to round.
        cipher.Resynchronize(kIv, sizeof kIv);
        cipher.ProcessData(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The picture of 640 x 400 x 4 = 1,024,000 bytes is made once and shared, so both zlib cases
// compress the same input. Each fetches it before its timed loop.
const std::vector<unsigned char>& screenData() {
    static const auto data = screen(640, 400);
    return data;
}

void BM_ZLib_Ours(benchmark::State& state) {
    const auto& data = screenData();
    FEncProviderZLib zlib;
    long size = 0;
    for (auto _ : state) {
        TFBinary<unsigned char> out;
        if (zlib.encode(data.data(), static_cast<long>(data.size()), out) != 0)
            state.SkipWithError("encode failed");
        // Copied out because the block dies with the round. The input never changes, so the last
        // size stands for them all.
        size = out.Size();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.counters["out_bytes"] = static_cast<double>(size);
}

void BM_ZLib_Level1(benchmark::State& state) {
    const auto& data = screenData();
    uLongf size = 0;
    for (auto _ : state) {
        std::vector<unsigned char> out(compressBound(data.size()));
        // Goes in as the capacity and comes back as the compressed length, so it is set anew
        // before each call.
        size = out.size();
        if (compress2(out.data(), &size, data.data(), data.size(), 1) != Z_OK)
            state.SkipWithError("compress2 failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.counters["out_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_AesCbc_Ours)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_AesCbc_OpenSsl)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_AesCbc_CryptoPP)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_ZLib_Ours);
BENCHMARK(BM_ZLib_Level1);

void printRatios(const FBench::RatioReporter& times) {
    // These are the arguments given to Arg, written as they appear in run names: 16 * 1024 becomes
    // 16384. A changed size must be changed here as well.
    for (const char* size : {"1024", "16384", "65536"}) {
        const auto ours = times.time(std::string("BM_AesCbc_Ours/") + size);
        const auto ssl = times.time(std::string("BM_AesCbc_OpenSsl/") + size);
        const auto library = times.time(std::string("BM_AesCbc_CryptoPP/") + size);
        if (ours && ssl)
            std::printf("ratio aes-cbc %6s bytes: ours/openssl time = %.2f", size, *ours / *ssl);
        // The line is printed in pieces. Each later piece also requires the first one's condition,
        // so a run without the Crypto++ case still gives a whole line.
        if (ours && ssl && library)
            std::printf(", crypto++ alone/openssl = %.2f", *library / *ssl);
        if (ours && ssl)
            std::printf("\n");
    }
    const auto ours = times.time("BM_ZLib_Ours");
    const auto fast = times.time("BM_ZLib_Level1");
    const auto oursSize = times.counter("BM_ZLib_Ours", "out_bytes");
    const auto fastSize = times.counter("BM_ZLib_Level1", "out_bytes");
    // The two figures belong together: a time above 1 is what the default level costs, and a size
    // below 1 is what it saves.
    if (ours && fast && oursSize && fastSize)
        std::printf("ratio zlib default/level1 time = %.2f, size = %.3f\n", *ours / *fast, *oursSize / *fastSize);
}

}  // namespace

int main(int argc, char** argv) {
    return FBench::runBenchmarks(argc, argv, printRatios);
}
