// The byte buffer and the FIFO queues against std::vector and std::deque
// doing the same work. TFBinary keeps no spare capacity (every append
// reallocates to the exact size), so the append figures show that cost; the
// FIFO figures show the queues under a record reader that leaves a partial
// record behind after every write.
#include "FTypeBinary.h"
#include "FTypeThread.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

using namespace FSpace;

namespace {

using Binary = TFBinary<unsigned char>;
using LockedFifo = FFIFOBuffer<unsigned char, 2048, FThreadLock_T<pthread_mutex_t>>;
using CopyFifo = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;

// ---------------------------------------------------------------------------
// Appending n ints.

void BM_Binary_AppendInt(benchmark::State& state)
{
    // The registered argument, 16, 256 or 4096 for this pair; both sides of a comparison have to
    // run with the same values.
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Made inside the timed loop, so each iteration grows from empty, and allocating and
        // freeing are part of the figure, as they are for the vector.
        Binary b;
        for (int i = 0; i < n; ++i)
            b.append(i);
        // Makes the result count as used; otherwise the compiler could drop work whose outcome
        // nobody reads.
        benchmark::DoNotOptimize(b.Data());
    }
    // Set after the loop, when the iteration count is final. An int counts as 4 bytes, so n = 256
    // is 1024 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * n * 4);
}

void BM_Vector_AppendInt(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i) {
            uint8_t bytes[4];
            std::memcpy(bytes, &i, 4);
            // The four bytes go in with one insert, to match the single append per int on the
            // other side; four push_back calls would measure something else.
            v.insert(v.end(), bytes, bytes + 4);
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(state.iterations() * n * 4);
}

// ---------------------------------------------------------------------------
// Appending n pieces of 1 KB.

const std::vector<uint8_t>& kilobyte()
{
    // Built once on the first call, which the benchmarks make ahead of their timed loops, so
    // filling it is not measured.
    static const std::vector<uint8_t> piece(1024, 0x5A);
    return piece;
}

void BM_Binary_AppendKB(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto& piece = kilobyte();
    for (auto _ : state) {
        Binary b;
        for (int i = 0; i < n; ++i)
            b.append(piece.data(), 1024);
        benchmark::DoNotOptimize(b.Data());
    }
    state.SetBytesProcessed(state.iterations() * n * 1024);
}

void BM_Vector_AppendKB(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto& piece = kilobyte();
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i)
            v.insert(v.end(), piece.begin(), piece.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(state.iterations() * n * 1024);
}

// ---------------------------------------------------------------------------
// Draining n KB from the front in 1 KB pieces into another buffer.

void BM_Binary_ExtractKB(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> all(static_cast<size_t>(n) * 1024, 0x33);
    for (auto _ : state) {
        // Draining empties the source, so it is refilled in every iteration. That copy is timed,
        // here as well as in the vector and deque versions.
        Binary source(all.data(), static_cast<long>(all.size()));
        Binary target;
        // The size is a whole number of kilobytes, so n calls of 1024 bytes bring it to exactly 0.
        while (source.Size() > 0)
            source.extractTo(target, 1024);
        benchmark::DoNotOptimize(target.Data());
    }
    state.SetBytesProcessed(state.iterations() * n * 1024);
}

void BM_Vector_ExtractKB(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> all(static_cast<size_t>(n) * 1024, 0x33);
    for (auto _ : state) {
        std::vector<uint8_t> source(all);
        std::vector<uint8_t> target;
        while (!source.empty()) {
            // Taking a fixed 1024 bytes is valid because the size is a multiple of 1024; a shorter
            // remainder would run past the end.
            target.insert(target.end(), source.begin(), source.begin() + 1024);
            // Erasing at the front moves all that is left. For n = 256 the first round shifts 255
            // KB, and the whole drain 256 * 255 / 2 = 32640 KB.
            source.erase(source.begin(), source.begin() + 1024);
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * n * 1024);
}

void BM_Deque_ExtractKB(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> all(static_cast<size_t>(n) * 1024, 0x33);
    for (auto _ : state) {
        std::deque<uint8_t> source(all.begin(), all.end());
        // The target stays a vector, so the difference from the version above lies in the source
        // container.
        std::vector<uint8_t> target;
        while (!source.empty()) {
            target.insert(target.end(), source.begin(), source.begin() + 1024);
            // A deque drops elements at its front without moving the ones behind them, so this
            // cost does not grow with what is left.
            source.erase(source.begin(), source.begin() + 1024);
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * n * 1024);
}

// ---------------------------------------------------------------------------
// A stream of n pieces of 50 KB through a queue whose reader takes whole
// records of 7001 bytes and always leaves a partial one behind.

constexpr long kPiece = 50 * 1024;
// 51200 is no multiple of 7001: the first piece gives 7 records and leaves 2193 bytes, and after
// 64 pieces 332 bytes remain.
constexpr long kRecord = 7001;

const std::vector<uint8_t>& piece50()
{
    static const std::vector<uint8_t> piece(kPiece, 0x77);
    return piece;
}

// Adopt selects how a piece is written: true hands over a heap block by the address of its
// pointer, false lets the queue copy from the caller's memory. The branch not chosen is discarded
// at compile time, so a queue type needs just the write it is used with.
template <class Fifo, bool Adopt>
void fifoStream(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto& piece = piece50();
    std::vector<uint8_t> record(kRecord);
    for (auto _ : state) {
        // A new queue per iteration, so the partial record left at the end does not carry over
        // into the next one.
        Fifo q;
        for (int i = 0; i < n; ++i) {
            if constexpr (Adopt) {
                // A fresh block is needed for each write, since the queue takes it over and
                // nothing here deletes it. Allocating and filling it is part of the measured time.
                auto* block = new unsigned char[kPiece];
                std::memcpy(block, piece.data(), kPiece);
                q.write(&block, kPiece);
            } else {
                q.write(piece.data(), kPiece);
            }
            // A record is taken out once it is there in full. Leftovers add up, so some pieces
            // give 8 records instead of 7: the fourth brings the queue to 57779 bytes.
            while (q.UnreadSize() >= kRecord) {
                // peek copies the record out and leaves it in the queue; consume then removes it.
                // Without the second call the loop would not end.
                q.peek(record.data(), kRecord);
                q.consume(kRecord);
            }
        }
        benchmark::DoNotOptimize(record.data());
    }
    // Counts what was written, 64 * 51200 bytes per iteration, including the tail that is never
    // read.
    state.SetBytesProcessed(state.iterations() * n * kPiece);
}

void BM_CopyFifo_Stream(benchmark::State& state)
{
    fifoStream<CopyFifo, false>(state);
}

void BM_LockedFifo_Stream(benchmark::State& state)
{
    // Differs from the copying run in lock, block size and way of writing at once, so the gap
    // between the two figures cannot be put down to the lock alone.
    fifoStream<LockedFifo, true>(state);
}

void BM_Deque_Stream(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto& piece = piece50();
    std::vector<uint8_t> record(kRecord);
    for (auto _ : state) {
        std::deque<uint8_t> q;
        for (int i = 0; i < n; ++i) {
            q.insert(q.end(), piece.begin(), piece.end());
            // The size is unsigned and kRecord is a long, so the cast keeps the comparison signed.
            while (static_cast<long>(q.size()) >= kRecord) {
                std::copy(q.begin(), q.begin() + kRecord, record.begin());
                q.erase(q.begin(), q.begin() + kRecord);
            }
        }
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(state.iterations() * n * kPiece);
}

// ---------------------------------------------------------------------------
// Ping-pong of n small messages of 100 bytes: written, then read whole.

void BM_LockedFifo_PingPong(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> message(100, 1);
    // Unlike in the stream runs, the queue outlives the iterations. Each message is read whole
    // before the next is written, so it is empty again after every round.
    LockedFifo q;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            auto* block = new unsigned char[100];
            std::memcpy(block, message.data(), 100);
            q.write(&block, 100);
            unsigned char* out = nullptr;
            long got = 0;
            // out goes in as null and comes back pointing to a block that the reader owns, hence
            // the delete[] below.
            q.read(&out, 100, got);
            benchmark::DoNotOptimize(out);
            delete[] out;
        }
    }
    state.SetBytesProcessed(state.iterations() * n * 100);
}

void BM_CopyFifo_PingPong(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> message(100, 1);
    // One output buffer serves all the rounds, so this version has no allocation of its own per
    // message, while the one above makes a block for each.
    std::vector<uint8_t> out(100);
    CopyFifo q;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            q.write(message.data(), 100);
            q.peek(out.data(), 100);
            // Has to follow each peek: otherwise the next peek would return the old message again
            // and the queue would grow.
            q.consume(100);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * n * 100);
}

void BM_Deque_PingPong(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> message(100, 1);
    std::vector<uint8_t> out(100);
    std::deque<uint8_t> q;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            q.insert(q.end(), message.begin(), message.end());
            std::copy(q.begin(), q.begin() + 100, out.begin());
            q.erase(q.begin(), q.begin() + 100);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * n * 100);
}

// The argument becomes part of the run's name, as in "BM_Binary_AppendInt/16". printRatios looks
// runs up by that name, so a size changed here must be changed in its table too.
BENCHMARK(BM_Binary_AppendInt)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Vector_AppendInt)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Binary_AppendKB)->Arg(16)->Arg(256);
BENCHMARK(BM_Vector_AppendKB)->Arg(16)->Arg(256);
BENCHMARK(BM_Binary_ExtractKB)->Arg(16)->Arg(256);
BENCHMARK(BM_Vector_ExtractKB)->Arg(16)->Arg(256);
BENCHMARK(BM_Deque_ExtractKB)->Arg(16)->Arg(256);
BENCHMARK(BM_CopyFifo_Stream)->Arg(64);
BENCHMARK(BM_LockedFifo_Stream)->Arg(64);
BENCHMARK(BM_Deque_Stream)->Arg(64);
BENCHMARK(BM_LockedFifo_PingPong)->Arg(1000);
BENCHMARK(BM_CopyFifo_PingPong)->Arg(1000);
BENCHMARK(BM_Deque_PingPong)->Arg(1000);

// Called by the reporter once all the benchmarks have run, as it needs both times of a pair.
void printRatios(const FBench::RatioReporter& times)
{
    static const struct {
        const char* ours;
        const char* theirs;
        int n;
    } pairs[] = {
        {"BM_Binary_AppendInt", "BM_Vector_AppendInt", 16},
        {"BM_Binary_AppendInt", "BM_Vector_AppendInt", 256},
        {"BM_Binary_AppendInt", "BM_Vector_AppendInt", 4096},
        {"BM_Binary_AppendKB", "BM_Vector_AppendKB", 16},
        {"BM_Binary_AppendKB", "BM_Vector_AppendKB", 256},
        {"BM_Binary_ExtractKB", "BM_Vector_ExtractKB", 16},
        {"BM_Binary_ExtractKB", "BM_Vector_ExtractKB", 256},
        {"BM_Binary_ExtractKB", "BM_Deque_ExtractKB", 16},
        {"BM_Binary_ExtractKB", "BM_Deque_ExtractKB", 256},
        {"BM_CopyFifo_Stream", "BM_Deque_Stream", 64},
        {"BM_LockedFifo_Stream", "BM_Deque_Stream", 64},
        {"BM_LockedFifo_PingPong", "BM_Deque_PingPong", 1000},
        {"BM_CopyFifo_PingPong", "BM_Deque_PingPong", 1000},
    };
    FBench::printStdRatioHeading();
    for (const auto& pair : pairs) {
        // A pair with a missing run, for instance one left out by a filter on the command line,
        // gives no ratio and its line is skipped. 2.00 means ours took twice as long.
        if (const auto r = times.ratio(FBench::runName(pair.ours, pair.n), FBench::runName(pair.theirs, pair.n)))
            std::printf("  %-22s vs %-20s n=%-5d %8.2f\n", pair.ours, pair.theirs, pair.n, *r);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // No setup is passed, because the benchmarks register themselves through the static BENCHMARK
    // lines before main starts.
    return FBench::runBenchmarks(argc, argv, printRatios);
}
