/*
 * Formats system facts as one line of wide text, with the overload that takes no arguments reading
 * the facts and passing them to the other.
 */
#include "FSysVersionInfo.h"

#include <string>

namespace FSpace {

FGStr<wchar_t> getSystemVersionInfo() { return getSystemVersionInfo(Platform::readSystemFacts()); }

FGStr<wchar_t> getSystemVersionInfo(const Platform::SystemFacts& facts)
{
    FGStr<wchar_t> text(L"Linux ");
    text.appendValueOf(facts.major).append(L".").appendValueOf(facts.minor);
    // A patch of 0 is left out: 6.1.0 gives "Linux 6.1", while 6.1.55 gives "Linux 6.1.55".
    if (facts.patch > 0) {
        text.append(L".").appendValueOf(facts.patch);
    }
    // The model name is held to 46 bytes, whatever the firmware reports.
    std::string model = facts.productName.substr(0, 46);
    text.append(L" running on ").appendValueOf(model.c_str());
    // Unlike the patch, these figures are appended unconditionally, so a zero still shows.
    text.append(L"  Cores: ").appendValueOf(facts.cores);
    text.append(L" at ").appendValueOf(facts.clockMHz).append(L" MHz");
    text.append(L",  RAM: ").appendValueOf(facts.ramMB).append(L" MB");
    return text;
}

}  // namespace FSpace
