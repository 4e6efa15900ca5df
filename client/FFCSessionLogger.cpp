/*
 * Turns session log entries into finished lines for one log pane. attachNewLogger sets the filter
 * and the pop-up switch from the session before attaching the logger; after that each entry runs
 * through writeLogEntry, which filters it, looks up its pattern, fills in the values and passes
 * the line on. The filter and the switch are atomics, so they can change while entries arrive.
 */
#include "FFCSessionLogger.h"

#include "FFLocalizedText.h"
#include "FFNotificationCenter.h"
#include "FOCSession.h"
#include "FOCTypes.h"
#include "SessionLogText.h"

#include <string>
#include <vector>

namespace FSpace::Client {

FFCSessionLogger::FFCSessionLogger(LogController* pane)
    : m_filter(LogFilterAll)
{
    if (pane)
        m_pane = pane->feed();
}

void FFCSessionLogger::writeLogEntry(int32_t, int, int, FGStr<wchar_t> messageKey, uint32_t flags,
                                     FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                                     FList<FGStr<wchar_t>> parameters, bool)
{
    if (!logEntryPasses(m_filter.load(), flags))
        return;
    // Without logging a miss: every entry of a peer's unknown key would.
    const std::string pattern =
        FFLocalizedText::shared()->stringForKeyOrDefault(logTextKey(focText(messageKey.c_str())));
    std::vector<std::string> values;
    // At most five parameters are used; of seven, the last two are dropped.
    for (long i = 0; i < parameters.getCount() && i < 5; ++i)
        values.push_back(focText(parameters[i].c_str()));
    const std::string text =
        cutLogLine(formatLogText(pattern, values, focText(sourceName.c_str()), focText(targetName.c_str())));
    // The entry's own flag or the logger's switch can each stop the pop-up; the pane gets the line
    // either way.
    if ((flags & LogFlagNoPopUp) == 0 && m_popUpsEnabled.load())
        FFNotificationCenter::deliverNotificationForLastDocument(text);
    m_pane.appendLogText(text);
}

void FFCSessionLogger::updateLoggerSettings(bool showEverything, bool logFilterEnabled, bool logPopUpDisabled)
{
    if (showEverything || !logFilterEnabled) {
        addFlagFilter(LogFilterAll);
    } else {
        // The full mask is cleared before the two flags are set, because clearing it afterwards
        // would also remove those of them that it covers.
        removeFlagFilter(LogFilterAll);
        addFlagFilter(LogFlagFromLocalClient | LogFlagToLocalClient);
    }
    if (logPopUpDisabled)
        popUpsDisabled(true);
}

FRef<FFCSessionLogger> FFCSessionLogger::attachNewLogger(FOCSession& session, LogController* pane)
{
    if (!pane)
        return {};
    FRef<FFCSessionLogger> logger(new FFCSessionLogger(pane));
    const FRef<FOCSettings> settings = session.settings();
    // Set up before it is attached: no entry passes the wrong filter.
    logger->updateLoggerSettings(session.isMasterSession(), session.isLogFilterEnabled(),
                                 !settings.isNull() && settings->logPopUpDisabled());
    session.attachLogger(logger);
    return logger;
}

}  // namespace FSpace::Client
