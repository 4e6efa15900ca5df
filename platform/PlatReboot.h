// Restarting the machine at a peer's request. The local user decides: a
// consent hook is asked first (the default one refuses), and only on its yes
// is logind asked to reboot over the system bus with interactive set, so
// that polkit decides as well. The bus is the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the system's.
#pragma once
#include <functional>
#include <string>

namespace FSpace::Platform {

struct RebootRequestInfo {
    int senderClientId = 0;
    bool senderIsMaster = false;
};

// Called on the thread that delivers the request; may block for the
// user's answer. True consents.
using RebootConsentHook = std::function<bool(const RebootRequestInfo&)>;

// Replaces the hook; an empty one restores the default, which refuses.
void setRebootConsentHook(RebootConsentHook hook);

enum class RebootOutcome {
    Refused,    // the hook said no; nothing was asked of logind
    Requested,  // logind accepted the call
    Failed,     // the bus or logind refused; error says why
};

// Asks the hook, then logind. Blocks for the hook and for the bus call.
RebootOutcome requestReboot(const RebootRequestInfo& request, std::string* error = nullptr);

}  // namespace FSpace::Platform
