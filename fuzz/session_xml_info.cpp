// The session information record arrives from other participants as XML.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FEncStruct.h"
#include "SessionXmlInfo.h"

using namespace FSpace;

// Parses the input as XML into a record, copies that record, and traps if either list in the copy
// differs in item count from its source.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Adds the terminating NUL that c_str() must provide; the raw input has none.
    const std::string text(reinterpret_cast<const char*>(data), size);
    SessionXmlInfo info;
    FEncXmlTools<char>::deserializeStructure(info, text.c_str());
    const SessionXmlInfo copy(info);
    if (copy.telcoEntries.ArrayItemCount() != info.telcoEntries.ArrayItemCount() ||
        copy.telcoInfoTexts.ArrayItemCount() != info.telcoInfoTexts.ArrayItemCount()) {
        __builtin_trap();
    }
    return 0;
}
