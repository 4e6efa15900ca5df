// The console reporter every bench here runs with: it keeps each run's time
// and counters so that ours/theirs ratios can be printed after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace FBench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called once every benchmark has run, to print the ratios.
    using Printer = std::function<void(const RatioReporter&)>;

    explicit RatioReporter(Printer printer) : m_printer(std::move(printer)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median, reported after the runs, stands for the benchmark.
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                m_runs.insert_or_assign(run.run_name.str(), run);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_printer) {
            m_printer(*this);
        }
    }

    // The kept runs by full run name ("BM_Name/arg/...").
    const std::map<std::string, Run>& runs() const { return m_runs; }

    // A run by its full name, or by "BM_Name/arg" alone when that names one
    // run: the suffixes registration adds ("iterations:5", "real_time", ...)
    // need not be copied into the printer, where a stale copy would silently
    // drop the ratio.
    const Run* find(const std::string& name) const
    {
        const auto it = m_runs.find(name);
        if (it != m_runs.end()) {
            return &it->second;
        }
        const Run* found = nullptr;
        for (const auto& [full, run] : m_runs) {
            const benchmark::BenchmarkName& parts = run.run_name;
            if (name == (parts.args.empty() ? parts.function_name : parts.function_name + '/' + parts.args)) {
                if (found) {
                    return nullptr;
                }
                found = &run;
            }
        }
        return found;
    }

    std::optional<double> time(const std::string& name) const
    {
        const Run* run = find(name);
        if (!run) {
            return std::nullopt;
        }
        return run->GetAdjustedRealTime();
    }

    std::optional<double> counter(const std::string& name, const std::string& key) const
    {
        const Run* run = find(name);
        if (!run) {
            return std::nullopt;
        }
        const auto value = run->counters.find(key);
        if (value == run->counters.end()) {
            return std::nullopt;
        }
        return value->second.value;
    }

    // ours/theirs time, when both ran and theirs took any time.
    std::optional<double> ratio(const std::string& ours, const std::string& theirs) const
    {
        const std::optional<double> a = time(ours);
        const std::optional<double> b = time(theirs);
        if (!a || !b || *b <= 0) {
            return std::nullopt;
        }
        return *a / *b;
    }

private:
    Printer m_printer;
    std::map<std::string, Run> m_runs;
};

// "base/n", the name a benchmark gets for argument n.
inline std::string runName(const std::string& base, long n)
{
    return base + '/' + std::to_string(n);
}

inline void printStdRatioHeading()
{
    std::printf("\nRatio ours/std (time; above 1 means ours is slower)\n");
}

// The whole of a bench's main: `setup` registers what needs the command line
// parsed first, then the selected benchmarks run and `printer` prints.
inline int runBenchmarks(int argc, char** argv, RatioReporter::Printer printer,
                         const std::function<void()>& setup = {})
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (setup) {
        setup();
    }
    RatioReporter reporter(std::move(printer));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace FBench
