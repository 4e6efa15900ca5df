#pragma once

// Decisions the session bridge takes from the module configuration, written
// once over the record so that every caller decides alike.

#include "FTypeString.h"
#include "KmoCustomization.h"

namespace FSpace {

// Largest upload in MB: iFileboardFileSizeMaxMB when above 0, else 2000.
int maxUploadFileSizeMB(const Customization& settings);

// Where a new session gets its server list from.
struct ServerListSource {
    // Address from which the session updates its list; empty for none.
    FGStr<wchar_t> updateUrl;
    // The list given to a session that has none yet (may be empty).
    FGStr<wchar_t> serverList;
};

// A session not started as a client takes a non-empty
// strRestrictedServerListURL and nothing else; otherwise strServerListURL
// and strServerList, each when not empty.
ServerListSource serverListAtSessionStart(const Customization& settings, bool startedAsClient);

// Gives sessionList the source's list when it has none yet.
void applyServerList(const ServerListSource& source, FGStr<wchar_t>& sessionList);

}  // namespace FSpace
