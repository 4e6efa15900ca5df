#pragma once

// The construction settings of a core session as the bridge fills them:
// the module configuration's values, then the administrator's start
// parameters of the session's role, which win over the configuration.
//
// Start-parameter text: items separated by white space or line breaks, each
// "name:value"; names and values compared without regard to case.
//   /transport:<list>   comma list of fhttp, fhttps, tcp, http, https
//   /transportlog:on    verbose transporter log (anything else: off)
//   /monitor:<number>   monitor number
// Any other item is logged as skipped and changes nothing.
//
// Threads: any; the only shared state touched is the HTTP layer's
// process-wide switch that sends its logs to a file.

#include <string_view>

#include "FSessionSettings.h"
#include "FTypeString.h"
#include "KmoCustomization.h"

namespace FSpace {

// Fills every field from the configuration (the join value text is always
// "1031", the signing key is appended), then applies the start parameters
// of the moderator (isMaster) or of everybody else.
void fillSessionSettings(FSessionSettings& settings, const Customization& configuration, bool isMaster,
                         bool isRemoteClient);

// Applies one start-parameter text; an empty text changes nothing. Later
// items override earlier ones field by field. "/transportlog:on" also turns
// on FComHttpBase::RedirectLogsToFile for the whole process (never off).
void updateSettingsWithStartParams(FSessionSettings& settings, const FGStr<wchar_t>& parameters);

// The integer reading of a number text as the start parameters take it:
// leading blanks and one sign allowed, digits up to the first other
// character, 0 when there is no digit; saturated to the 32-bit range.
int32_t startParamInteger(std::wstring_view text) noexcept;

}  // namespace FSpace
