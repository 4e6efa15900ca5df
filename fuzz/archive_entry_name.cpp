// The entry-name rule decides what may be written below an archive's
// destination: for any name it accepts, every component it gives is a plain
// name that cannot climb out or name another folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ArchiveExtractor.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> components;
    if (!Tal::splitArchiveEntryName(name, components)) {
        return 0;
    }
    check(!name.empty() && name.front() != '/' && name.size() <= 4096);
    size_t total = 0;
    for (const std::string_view part : components) {
        check(!part.empty() && part.size() <= 255);
        check(part != "." && part != "..");
        check(part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos);
        // Each component is a piece of the name itself, in order.
        check(part.data() >= name.data() && part.data() + part.size() <= name.data() + name.size());
        total += part.size();
    }
    check(total <= name.size());
    return 0;
}
