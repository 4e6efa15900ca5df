#pragma once

// The application filter's switches and frame look from the settings.

#include "FOCSettings.h"
#include "FOCSharingDefaults.h"

namespace FSpace {

// From the given settings (the shared ones unless told otherwise); the
// built-in defaults when there are none. The frames' alpha is kept within
// 0 .. 1.
FOCSharingDefaults FOCSharingDefaultsFromSettings(const FRef<FOCSettings>& settings = FOCSettings::sharedSettings());

}  // namespace FSpace
