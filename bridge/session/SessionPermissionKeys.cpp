/*
 * Translates text keys and group names into calls on the policy object. The group functions turn
 * the group into an active or passive flag, try the shared feature table, and only then compare
 * the keys handled by name. Client reads use the same table through its per-client function, while
 * session-wide reads pick one bindable flag. Nothing is stored here: the policy holds all the
 * state.
 */
#include "SessionPermissionKeys.h"

#include <optional>

namespace FSpace {

namespace {

using Role = FOCPolicy::Role;

// true for "ActiveUser", false for "PassiveUser", none for anything else.
std::optional<bool> groupRole(std::string_view group)
{
    if (group == "ActiveUser") {
        return true;
    }
    if (group == "PassiveUser") {
        return false;
    }
    return std::nullopt;
}

// The default mute and park calls take the role enum, whereas isAllowed, setAllowed and
// DefaultActive take the flag itself.
Role roleOf(bool active)
{
    return active ? FOCPolicy::RoleActive : FOCPolicy::RolePassive;
}

// The features a group or a participant may be allowed, by key.
struct Feature {
    std::string_view key;
    const wchar_t* name;
    // Lambdas without captures convert to this plain function pointer, which lets the table be
    // constexpr. Group access goes by name instead.
    bool (*forClient)(const FOCPolicy&, int);
};

// The table has static storage, so the returned pointer stays valid after the call. Null means
// that the key is no feature and the caller goes on to its own keys.
const Feature* featureOf(std::string_view key)
{
    static constexpr Feature features[] = {
        {"ChatAllowed", L"CHAT", [](const FOCPolicy& p, int id) { return p.ChatAllowed(id); }},
        {"FileboardAllowed", L"FILEBOARD", [](const FOCPolicy& p, int id) { return p.FileboardAllowed(id); }},
        {"VideoAllowed", L"VIDEO", [](const FOCPolicy& p, int id) { return p.VideoAllowed(id); }},
        {"AudioAllowed", L"AUDIO", [](const FOCPolicy& p, int id) { return p.AudioAllowed(id); }},
        {"WhiteboardAllowed", L"WHITEBOARD", [](const FOCPolicy& p, int id) { return p.WhiteboardAllowed(id); }},
        {"ShowcursorAllowed", L"SHOWCURSOR", [](const FOCPolicy& p, int id) { return p.ShowcursorAllowed(id); }},
    };
    for (const auto& f : features) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

bool getGroupPermission(const FOCPolicy* policy, std::string_view key, std::string_view group)
{
    const std::optional<bool> active = groupRole(group);
    if (policy == nullptr || !active) {
        return false;
    }
    if (const Feature* feature = featureOf(key)) {
        return policy->isAllowed(*active, feature->name);
    }
    if (key == "NewClientsInGroup") {
        // One default serves both groups: while DefaultActive() is true, "ActiveUser" reads true
        // and "PassiveUser" reads false.
        return policy->DefaultActive() == *active;
    }
    if (key == "NewClientsMuted") {
        return policy->DefaultMuted(roleOf(*active));
    }
    if (key == "NewClientsParked") {
        return policy->DefaultParked(roleOf(*active));
    }
    return false;
}

void setGroupPermission(FOCPolicy* policy, std::string_view key, std::string_view group, bool value)
{
    const std::optional<bool> active = groupRole(group);
    if (policy == nullptr || !active) {
        return;
    }
    if (const Feature* feature = featureOf(key)) {
        policy->setAllowed(*active, feature->name, value);
    } else if (key == "NewClientsInGroup") {
        // A false for "ActiveUser" does not select "PassiveUser"; moving the default takes a true
        // for the other group.
        if (value) {
            policy->DefaultActive(*active);
        }
    } else if (key == "NewClientsMuted") {
        policy->DefaultMuted(roleOf(*active), value);
    } else if (key == "NewClientsParked") {
        policy->DefaultParked(roleOf(*active), value);
    }
}

bool getSessionPermission(const FOCPolicy* policy, std::string_view key)
{
    if (policy == nullptr) {
        return false;
    }
    // Stays empty when no branch matches, and the test at the end then gives false without calling
    // Value().
    FOCPolicy::Bindable flag;
    if (key == "ClientHasChat") {
        flag = policy->bindableClientHasChat();
    } else if (key == "ClientHasFileboard") {
        flag = policy->bindableClientHasFileboard();
    } else if (key == "ClientHasVideo") {
        flag = policy->bindableClientHasVideo();
    } else if (key == "ClientHasAudio") {
        flag = policy->bindableClientHasAudio();
    } else if (key == "SessionAlwaysConfirm") {
        flag = policy->bindableAlwaysConfirm();
    } else if (key == "ZoomAllowed") {
        flag = policy->bindableDesktopSharing_AllowZoom();
    } else if (key == "RenameClientsAllowed") {
        flag = policy->bindableRenameAllowed();
    }
    // "ClientHasWhiteboard" has no flag of its own and reads false.
    return flag && flag->Value();
}

bool getClientPermission(const FOCPolicy* policy, std::string_view key, int clientId)
{
    if (policy == nullptr) {
        return false;
    }
    if (const Feature* feature = featureOf(key)) {
        // Asks the policy about this one client, not about the group it belongs to.
        return feature->forClient(*policy, clientId);
    }
    if (key == "ClientMuted") {
        return policy->Muted(clientId);
    }
    if (key == "ClientParked") {
        return policy->Parked(clientId);
    }
    return false;
}

void setClientPermission(FOCPolicy* policy, std::string_view key, int clientId, bool value)
{
    if (policy == nullptr) {
        return;
    }
    // The feature keys can be read per client but not written: "ChatAllowed" passes both branches
    // and changes nothing.
    if (key == "ClientMuted") {
        policy->Muted(clientId, value);
    } else if (key == "ClientParked") {
        policy->Parked(clientId, value);
    }
}

}  // namespace FSpace
