// The client of the key-event helper. Switched off by default: keys then go
// through XTest, which needs no rights. While switched on, the process-wide
// instance is the registered FKeyEventHelper.
#pragma once
#include <memory>
#include <string>

#include "FKeyEventHelper.h"
#include "PHAgentClient.h"

namespace FSpace {

class TaskRelayClient : public PHAgentClient, public FKeyEventHelper {
public:
    static constexpr const char* HelperPath = "Library/LaunchServices/com.kalmo.tools.TaskRelay";
    static constexpr const char* HelperLabel = "com.kalmo.tools.TaskRelay";

    TaskRelayClient();

    // The process-wide client; empty while the helper's use is off.
    static std::shared_ptr<TaskRelayClient> sharedInstance();
    // Switches the helper's use on (making the instance and registering it)
    // or off (dropping both). Off on start.
    static void useDispatcherTool(bool use);

    // Answers false: no rights are needed for input here. Both texts are
    // wiped unread.
    bool installDispatcherToolAsUser(std::string* user, std::string* password);

    bool verifyAgentConnection() override { return PHAgentClient::verifyAgentConnection(); }
    bool sendKeyCodeEvent(uint32_t keyCode, bool keyDown) override;
    bool sendCharCodeEvent(uint32_t charCode, bool keyDown) override;
};

}  // namespace FSpace
