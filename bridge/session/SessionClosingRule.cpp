/*
 * Decides from the client count, the local client's role and the session type whether a departure
 * leaves a session that the settings want closed.
 */
#include "SessionClosingRule.h"

namespace FSpace {

bool closesAfterClientLeft(const FOCSession& session, const FOCSettings& settings, unsigned leavingClientId)
{
    if (session.numberOfClients() != 1) {
        return false;
    }
    const unsigned local = session.getLocalClientId();
    // A local client that is itself leaving closes nothing here.
    if (!session.isClientMaster(local) || local == leavingClientId) {
        return false;
    }
    switch (session.getSessionType()) {
    case 1:
        return settings.closeSupportSessionAfterLastClient();
    case 3:
        return settings.closeConferenceSessionAfterLastClient();
    default:
        return false;
    }
}

}  // namespace FSpace
