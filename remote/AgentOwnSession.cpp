#include "AgentOwnSession.h"

#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace FSpace
