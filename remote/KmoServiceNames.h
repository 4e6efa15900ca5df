#pragma once

// The background service's names. The service calls itself
// "KalmoRemoteservice" (logs, the update's arguments) while the installer
// writes "KalmoRemoteService": both name the one configuration folder.

namespace FSpace {

inline constexpr const wchar_t* KmoServiceName = L"KalmoRemoteservice";
inline constexpr const wchar_t* KmoServiceFolderName = L"KalmoRemoteService";
// The service's file name of its settings in that folder.
inline constexpr const wchar_t* KmoServiceSettingsFile = L"settings.xml";

}  // namespace FSpace
