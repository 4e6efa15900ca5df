/*
 * Turns the module configuration into a session's upload limit and server list source;
 * serverListAtSessionStart() just chooses, and applyServerList() writes the chosen list into the
 * session's own.
 */
#include "CustomizationRules.h"

namespace FSpace {

namespace {

bool isEmpty(const FGStr<wchar_t>& text)
{
    // Null and zero-length text both count as not set.
    return text.str() == nullptr || text.str()[0] == L'\0';
}

}  // namespace

int maxUploadFileSizeMB(const Customization& settings)
{
    const int limit = settings.iFileboardFileSizeMaxMB.Value();
    return limit > 0 ? limit : 2000;
}

ServerListSource serverListAtSessionStart(const Customization& settings, bool startedAsClient)
{
    ServerListSource source;
    if (!startedAsClient && !isEmpty(settings.strRestrictedServerListURL.Value())) {
        source.updateUrl = settings.strRestrictedServerListURL.Value();
        return source;
    }
    if (!isEmpty(settings.strServerListURL.Value())) {
        source.updateUrl = settings.strServerListURL.Value();
    }
    if (!isEmpty(settings.strServerList.Value())) {
        source.serverList = settings.strServerList.Value();
    }
    return source;
}

void applyServerList(const ServerListSource& source, FGStr<wchar_t>& sessionList)
{
    // A list already there is kept, so calling again after a list was filled in changes nothing.
    if (isEmpty(sessionList)) {
        sessionList = source.serverList;
    }
}

}  // namespace FSpace
