#pragma once

// The permissions of the product policy by the text keys and groups the
// user interface uses. Keys and groups compare exactly (case-sensitive);
// a key or group not named here reads false and writes nothing, and so does
// every call without a policy.
//
// Groups: "ActiveUser" and "PassiveUser".
// Group keys: "ChatAllowed", "FileboardAllowed", "VideoAllowed",
//   "AudioAllowed", "WhiteboardAllowed", "ShowcursorAllowed",
//   "NewClientsInGroup", "NewClientsMuted", "NewClientsParked".
// Session-wide keys: "ClientHasChat", "ClientHasFileboard",
//   "ClientHasVideo", "ClientHasAudio", "ClientHasWhiteboard" (always
//   false), "SessionAlwaysConfirm", "ZoomAllowed", "RenameClientsAllowed".
// Per-client keys: the six "...Allowed", "ClientMuted", "ClientParked".
//
// Threads: whatever the policy allows; no lock of its own.

#include <string_view>

#include "FComSessionPermissionKmo.h"

namespace FSpace {

using FOCPolicy = FComSessionPermissionManagerKmo;

bool getGroupPermission(const FOCPolicy* policy, std::string_view key, std::string_view group);
// "NewClientsInGroup" makes the group the one new participants join, and
// only when value is true.
void setGroupPermission(FOCPolicy* policy, std::string_view key, std::string_view group, bool value);

bool getSessionPermission(const FOCPolicy* policy, std::string_view key);

// clientId 0 is the local participant.
bool getClientPermission(const FOCPolicy* policy, std::string_view key, int clientId);
// "ClientMuted" and "ClientParked" only.
void setClientPermission(FOCPolicy* policy, std::string_view key, int clientId, bool value);

}  // namespace FSpace
