#include "KmoAgentTiming.h"

#include <cstdlib>
#include <cstring>

namespace FSpace {

namespace {

struct TimingName {
    const char* name;
    unsigned int KmoAgentTiming::*member;
};

constexpr TimingName TimingNames[] = {
    {"poll", &KmoAgentTiming::poll},
    {"registrationAge", &KmoAgentTiming::registrationAge},
    {"rebuild", &KmoAgentTiming::rebuild},
    {"startup", &KmoAgentTiming::startup},
    {"instanceCheck", &KmoAgentTiming::instanceCheck},
    {"permissionRecheck", &KmoAgentTiming::permissionRecheck},
    {"preLoginAnswer", &KmoAgentTiming::preLoginAnswer},
    {"preLoginSpacing", &KmoAgentTiming::preLoginSpacing},
};

// Digits only, at most ten of them, within the bound.
bool agentTimingValue(const std::string& digits, unsigned int& value)
{
    if (digits.empty() || digits.size() > 10) {
        return false;
    }
    unsigned long long read = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        read = read * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (read > KmoAgentTiming::MaxValue) {
        return false;
    }
    value = static_cast<unsigned int>(read);
    return true;
}

}  // namespace

KmoAgentTiming KmoAgentTiming::parse(const std::string& text)
{
    KmoAgentTiming timing;
    if (text.size() > MaxText) {
        return timing;
    }
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(at, end - at);
        const size_t equals = item.find('=');
        unsigned int value = 0;
        if (equals != std::string::npos && agentTimingValue(item.substr(equals + 1), value)) {
            const std::string name = item.substr(0, equals);
            for (const TimingName& known : TimingNames) {
                if (name == known.name) {
                    timing.*known.member = value;
                }
            }
        }
        at = end + 1;
    }
    return timing;
}

const KmoAgentTiming& KmoAgentTiming::fromEnvironment()
{
    static const KmoAgentTiming timing = [] {
        const char* text = std::getenv("KMO_AGENT_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

}  // namespace FSpace
