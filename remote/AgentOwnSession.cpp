/*
 * Finds the logind session of the agent itself, or the id of the one another process belongs to,
 * where the id is the session leader's pid in decimal. Both ask logind about the process first and
 * turn to the user's sessions only when that fails.
 */
#include "AgentOwnSession.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "LoginSessionMonitor.h"

namespace FSpace {

bool agentLogindSession(FLogindSession& session)
{
    if (FLogindSessions::readOfProcess(static_cast<uint32_t>(::getpid()), session)) {
        return true;
    }
    const FGStr<wchar_t> own = FOSXSysInfoSession::getOwnSession().Id();
    std::vector<FLogindSession> sessions;
    std::string active;
    if (!FLogindSessions::read(sessions, active)) {
        return false;
    }
    // With an own id of "4321" the session led by process 4321 is taken; an own id of "-1" equals
    // no leader's text.
    for (const FLogindSession& listed : sessions) {
        FGStr<wchar_t> leader;
        leader.appendValueOf(static_cast<long long>(listed.leader));
        if (listed.leader != 0 && leader == own) {
            session = listed;
            return true;
        }
    }
    return false;
}

FGStr<wchar_t> agentSessionIdOf(uint32_t pid)
{
    FLogindSession session;
    if (FLogindSessions::readOfProcess(pid, session)) {
        FGStr<wchar_t> leader(L"-1");
        if (session.leader != 0) {
            leader = FGStr<wchar_t>();
            leader.appendValueOf(static_cast<long long>(session.leader));
        }
        return leader;
    }
    const std::string user = LoginSessionMonitor::getProcessOwnerName();
    return FOSXSysInfoSession::getLoginSessionForUser(user.c_str()).Id();
}

}  // namespace FSpace
