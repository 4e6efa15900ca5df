/*
 * Runs the jobs on a single FComSerialJobs shared by the whole process and created on the first
 * call to either method.
 */
#include "SessionCloser.h"

#include <utility>

#include "FComSerialJobs.h"

namespace FSpace {

namespace {

FComSerialJobs& closer()
{
    static FComSerialJobs instance;
    return instance;
}

}  // namespace

void SessionCloser::hand(std::function<void()> job)
{
    closer().hand(std::move(job));
}

bool SessionCloser::waitIdle(std::chrono::steady_clock::time_point deadline)
{
    return closer().waitIdle(deadline);
}

}  // namespace FSpace
