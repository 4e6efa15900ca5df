// Our strings against the standard ones doing the same work. FGStr keeps
// no spare capacity, so appending n pieces costs O(n^2) copies; FMStr is the
// builder meant for that. Number texts compare our digit loops with
// std::to_chars / std::to_wstring.
#include "FTypeString.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

// With the multiplier of 8 used at registration, the range gives runs of 8, 64 and 512 pieces.
constexpr int kMinPieces = 8;
constexpr int kMaxPieces = 512;
constexpr int kNumbers = 256;
const wchar_t kPiece[] = L"abcdefgh";
// Must equal the number of characters in kPiece, as the appends are given this length and do not
// measure the text.
constexpr long kPieceLength = 8;

// Fixed values of every magnitude and both signs.
std::vector<long long> integers()
{
    std::vector<long long> values;
    // The start value must not be zero, because the shifts and exclusive ors below would then
    // yield zero for good. Being fixed, it gives both sides of a comparison the same numbers in
    // every run.
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < kNumbers; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Sets the most digits a value may keep. The remainder below has at most 18, and the loop
        // removes 18 - digits of them: i = 3 divides 15 times and leaves up to three digits, while
        // i = 0 always ends at 0.
        const int digits = i % 19;
        long long v = static_cast<long long>(x % 1000000000000000000ULL);
        for (int d = 18; d > digits; --d) {
            v /= 10;
        }
        // Odd positions become negative. The magnitude is below 10^18, so negating cannot
        // overflow.
        values.push_back(i % 2 ? -v : v);
    }
    return values;
}

std::vector<double> doubles()
{
    std::vector<double> values;
    for (long long v : integers()) {
        // The remainder keeps its sign and stays within 99,999, so results lie within about
        // 14,285.6 either way. Dividing by 7 gives most of them a fraction that does not end,
        // which makes the conversions write real digits.
        values.push_back(static_cast<double>(v % 100000) / 7.0);
    }
    return values;
}

void BM_FGStr_Append(benchmark::State& state)
{
    const long n = state.range(0);
    for (auto _ : state) {
        // A new string in each iteration, so growing from empty is part of what is measured; the
        // other two append benchmarks do the same.
        FGStr<wchar_t> s;
        for (long i = 0; i < n; ++i) {
            s.append(FStrToken<wchar_t>(kPiece, kPieceLength));
        }
        benchmark::DoNotOptimize(s.str());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FMStr_Append(benchmark::State& state)
{
    const long n = state.range(0);
    for (auto _ : state) {
        FMStr<wchar_t> b;
        for (long i = 0; i < n; ++i) {
            b.append(kPiece, kPieceLength);
        }
        benchmark::DoNotOptimize(b.buffer());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_WString_Append(benchmark::State& state)
{
    const long n = state.range(0);
    for (auto _ : state) {
        // No reserve() call: the string grows by its own policy, as a caller who does not know the
        // final length would have it.
        std::wstring s;
        for (long i = 0; i < n; ++i) {
            s.append(kPiece, static_cast<size_t>(kPieceLength));
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// One number text per value, each into a fresh string.
void BM_FGStr_IntText(benchmark::State& state)
{
    const auto values = integers();
    for (auto _ : state) {
        for (long long v : values) {
            FGStr<wchar_t> s;
            s.appendValueOf(v);
            benchmark::DoNotOptimize(s.str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

void BM_ToWString_IntText(benchmark::State& state)
{
    const auto values = integers();
    for (auto _ : state) {
        for (long long v : values) {
            std::wstring s = std::to_wstring(v);
            benchmark::DoNotOptimize(s.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

// All values into one builder, zero-filled to width 12.
void BM_FMStr_IntText(benchmark::State& state)
{
    const auto values = integers();
    for (auto _ : state) {
        // One builder takes all 256 texts, so this measures formatting with few allocations,
        // unlike the fresh string per number above.
        FMStr<char> b;
        for (long long v : values) {
            b.appendValueOf(v, 12L, false);
        }
        benchmark::DoNotOptimize(b.buffer());
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

void BM_ToChars_IntText(benchmark::State& state)
{
    const auto values = integers();
    for (auto _ : state) {
        std::string s;
        for (long long v : values) {
            // The longest value here is a sign and 18 digits, so to_chars cannot run out of room
            // and its error result need not be checked.
            char text[24];
            const auto end = std::to_chars(text, text + sizeof(text), v).ptr;
            const auto length = end - text;
            // The minus counts towards the width and the zeros go in front of it: -5 becomes ten
            // zeros followed by "-5". Texts of 12 or more characters are appended whole.
            if (length < 12) {
                s.append(static_cast<size_t>(12 - length), '0');
            }
            // Appended as a range, because to_chars writes no terminating zero.
            s.append(text, end);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

// Double texts with up to 20 fraction digits.
void BM_FGStr_DoubleText(benchmark::State& state)
{
    const auto values = doubles();
    for (auto _ : state) {
        for (double v : values) {
            char* text = FGStr<char>::valueOf(v, false);
            benchmark::DoNotOptimize(text);
            // valueOf hands over an array that the caller must release with delete[], so the time
            // includes one allocation and one release per value.
            delete[] text;
        }
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

void BM_ToChars_DoubleText(benchmark::State& state)
{
    const auto values = doubles();
    for (auto _ : state) {
        for (double v : values) {
            // Allocated per value to match the other side. A sign, five digits, the point and 20
            // fraction digits take 27 characters, and the last of the 44 is kept back for the
            // terminating zero.
            char* text = new char[44];
            const auto end = std::to_chars(text, text + 43, v, std::chars_format::fixed, 20).ptr;
            *end = 0;
            benchmark::DoNotOptimize(text);
            delete[] text;
        }
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

// A server list as the quickest-server search receives it: n separators.
std::wstring separatedList(long n)
{
    std::wstring text;
    // Runs up to and including n, so n separators give n + 1 parts: for n = 2 the text is
    // "srv0;srv1;srv2". The split benchmarks therefore count n + 1 items.
    for (long i = 0; i <= n; ++i) {
        if (i > 0) {
            text += L';';
        }
        text += L"srv" + std::to_wstring(i);
    }
    return text;
}

void BM_FGStr_Split(benchmark::State& state)
{
    const std::wstring list = separatedList(state.range(0));
    // Converted once before the loop, so only the splitting is timed.
    const FGStr<wchar_t> text(list.c_str());
    for (auto _ : state) {
        const auto parts = text.split(FStrToken<wchar_t>(L";", 1), -1);
        benchmark::DoNotOptimize(parts.getCount());
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}

void BM_WString_Split(benchmark::State& state)
{
    const std::wstring list = separatedList(state.range(0));
    for (auto _ : state) {
        std::vector<std::wstring> parts;
        size_t start = 0;
        // Each search starts just behind the last separator. In "srv0;srv1" the first hit is at 4,
        // which gives "srv0" and moves start to 5.
        for (size_t at = list.find(L';'); at != std::wstring::npos; at = list.find(L';', start)) {
            parts.emplace_back(list, start, at - start);
            start = at + 1;
        }
        // The text behind the last separator has no separator of its own to end it, so the loop
        // leaves it for this line.
        parts.emplace_back(list, start);
        benchmark::DoNotOptimize(parts.data());
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}

BENCHMARK(BM_FGStr_Append)->RangeMultiplier(8)->Range(kMinPieces, kMaxPieces);
BENCHMARK(BM_FMStr_Append)->RangeMultiplier(8)->Range(kMinPieces, kMaxPieces);
BENCHMARK(BM_WString_Append)->RangeMultiplier(8)->Range(kMinPieces, kMaxPieces);
BENCHMARK(BM_FGStr_IntText);
BENCHMARK(BM_ToWString_IntText);
BENCHMARK(BM_FMStr_IntText);
BENCHMARK(BM_ToChars_IntText);
BENCHMARK(BM_FGStr_DoubleText);
BENCHMARK(BM_ToChars_DoubleText);
BENCHMARK(BM_FGStr_Split)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WString_Split)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Ours/theirs for every pair measured with the same argument.
void printRatios(const FBench::RatioReporter& times)
{
    // Pairs are matched by registered function name, so a renamed benchmark must be renamed here
    // too. One standard benchmark may serve several of ours, as BM_WString_Append does.
    static const struct {
        const char* ours;
        const char* theirs;
    } pairs[] = {
        {"BM_FGStr_Append", "BM_WString_Append"},     {"BM_FMStr_Append", "BM_WString_Append"},
        {"BM_FGStr_IntText", "BM_ToWString_IntText"}, {"BM_FMStr_IntText", "BM_ToChars_IntText"},
        {"BM_FGStr_DoubleText", "BM_ToChars_DoubleText"}, {"BM_FGStr_Split", "BM_WString_Split"},
    };
    FBench::printStdRatioHeading();
    for (const auto& pair : pairs) {
        const std::string ours(pair.ours);
        for (const auto& [name, run] : times.runs()) {
            // The name must end here or go on with "/", so that a benchmark whose longer name
            // merely begins the same way is not taken for this one.
            if (name.compare(0, ours.size(), ours) != 0 || (name.size() > ours.size() && name[ours.size()] != '/')) {
                continue;
            }
            // Carries the argument part over to the other name: "BM_FGStr_Append/64" is set
            // against "BM_WString_Append/64". For runs without arguments that part is empty.
            if (const auto r = times.ratio(name, pair.theirs + name.substr(ours.size()))) {
                std::printf("  %-40s vs %-24s %8.2f\n", name.c_str(), pair.theirs, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
