/*
 * Stacks the blocks of two tabs as running sums from the bottom edge up and fills the session
 * number into a text, each result depending on the arguments alone.
 */
#include "SessionInfoLayout.h"

#include "stringconversion.h"

namespace FSpace::Client {

SessionTabStack sessionTabStack(double main, double moderator, double separator, bool isModerator)
{
    if (isModerator)
        return {0, separator, separator + moderator, separator + moderator + main};
    // Heights 100, 40 and 10 put the moderator block at -30 and the main block at 10, with a
    // content height of 110.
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
    return replaceEvery(text, "[sessionid]", sessionId);
}

}  // namespace FSpace::Client
