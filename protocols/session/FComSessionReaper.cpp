#include "FComSessionReaper.h"

#include <utility>

#include "FComSerialJobs.h"

namespace FSpace {

namespace {

FComSerialJobs& reaper()
{
    // Never freed: a hand during the exit itself still finds it.
    static FComSerialJobs* const instance = new FComSerialJobs();
    return *instance;
}

struct ReaperEnd {
    ~ReaperEnd() { reaper().close(); }
};

}  // namespace

void FComSessionReaper::hand(std::function<void()> job)
{
    // Made with the first job, so it is destroyed before the statics that
    // job's objects were built with: their ends finish while those still work.
    static ReaperEnd end;
    reaper().hand(std::move(job));
}

bool FComSessionReaper::waitIdle(std::chrono::steady_clock::time_point deadline)
{
    return reaper().waitIdle(deadline);
}

}  // namespace FSpace
