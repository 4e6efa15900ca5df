// A login.defs and a passwd text of any bytes: the range read is numbers,
// and every account kept lies within it with a name not beginning with "_".

#include <cstddef>
#include <cstdint>
#include <string>

#include "LaunchdController.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FSpace::Testing::Reader in(data, size);
    const size_t defsSize = in.byte() * 2u;
    std::string rest = in.rest();
    const std::string defs = rest.substr(0, defsSize);
    rest.erase(0, defs.size());
    long uidMin = 1000;
    long uidMax = 60000;
    LaunchdController::readLoginDefs(defs, uidMin, uidMax);
    fuzzCheck(uidMin >= 0 && uidMax >= 0);
    for (const auto& [name, uid] : LaunchdController::usersFromPasswd(rest, uidMin, uidMax)) {
        fuzzCheck(!name.empty() && name[0] != '_' && uid >= uidMin && uid <= uidMax);
    }
    return 0;
}
