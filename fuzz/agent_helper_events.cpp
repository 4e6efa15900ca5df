// The agent's routing of the service-control helper's events from any
// JSON: never throws, always answers false, tells the shell at most once
// per event, and only for a completion of a known command.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "AgentServiceControl.h"

using namespace FSpace;

namespace {

class CountingShell : public AgentServiceShell {
public:
    void startServiceCompletedWithStatus(int) override { ++calls; }
    void stopServiceCompletedWithStatus(int) override { ++calls; }
    void restartServiceCompletedWithStatus(int) override { ++calls; }
    void notifyRequestFailedWithError(const std::string&, int) override { ++calls; }
    int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json event = nlohmann::json::parse(data, data + size, nullptr, false);
    if (event.is_discarded()) {
        return 0;
    }
    static const auto shell = std::make_shared<CountingShell>();
    static const auto control = std::make_shared<AgentServiceControl>(shell, "prompt");
    const int before = shell->calls;
    if (control->processAgentEvent(event)) {
        __builtin_trap();
    }
    const int told = shell->calls - before;
    const bool known = event.is_object() && event.value("Event", nlohmann::json()) == "CommandCompleted" &&
                       event.contains("Cmd") && event["Cmd"].is_string() &&
                       (event["Cmd"] == "StartService" || event["Cmd"] == "StopService" || event["Cmd"] == "RestartService");
    if (told > 1 || (told == 1 && !known) || (known && told != 1)) {
        __builtin_trap();
    }
    return 0;
}
