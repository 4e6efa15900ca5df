#include "SessionInfoLayout.h"

namespace FSpace::Client {

SessionTabStack sessionTabStack(double main, double moderator, double separator, bool isModerator)
{
    if (isModerator)
        return {0, separator, separator + moderator, separator + moderator + main};
    return {0, separator - moderator, separator, separator + main};
}

InfoTabStack infoTabStack(double info, double button, double separator, bool withButton)
{
    if (withButton)
        return {0, separator, separator + button, info + separator + button};
    return {0, -button, separator, info + separator};
}

std::string replaceSessionId(std::string_view text, std::string_view sessionId)
{
    static constexpr std::string_view marker = "[sessionid]";
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(sessionId);
        from = at + marker.size();
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

}  // namespace FSpace::Client
