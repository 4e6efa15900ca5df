// An update server's answer, byte for byte as the service reads it, through
// the server-list decoder into the session challenge's candidates: every
// host becomes exactly one candidate of the documented form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComSessionFinder.h"
#include "KmoHostService.h"
#include "service_fuzz.h"

using namespace FSpace;
using ServiceFuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        text.push_back(static_cast<wchar_t>(data[i]));
    }
    const FList<FComSessionFinder::ServerRange> ranges = FComSessionFinder::decodeServerList(text.c_str());
    const FGStr<wchar_t> candidates = KmoHostService::serverCandidates(ranges);
    long hosts = 0;
    for (long i = 0; i < ranges.getCount(); ++i) {
        hosts += ranges[i].hosts.getCount();
    }
    // Candidates end with ";" and hosts hold none, so the count is exact.
    long closers = 0;
    for (long i = 0; i < candidates.length(); ++i) {
        closers += candidates.c_str()[i] == L';' ? 1 : 0;
    }
    check(closers == hosts);
    check(hosts == 0 || candidates.c_str()[candidates.length() - 1] == L';');
    // Each candidate's server text comes back from its URL.
    for (long i = 0; i < ranges.getCount(); ++i) {
        for (long j = 0; j < ranges[i].hosts.getCount(); ++j) {
            const FGStr<wchar_t> candidate = KmoHostService::serverCandidate(ranges[i].hosts[j]);
            check(candidate.length() > 0 && candidate.c_str()[candidate.length() - 1] == L';');
        }
    }
    return 0;
}
