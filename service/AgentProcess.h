#pragma once

// A status agent registered for one login session.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

class AgentProcess {
public:
    AgentProcess(int sessionId, unsigned long long processId, const wchar_t* user, const wchar_t* messageAddress)
        : m_session(sessionId), m_processId(processId), m_user(user != nullptr ? user : L""),
          m_address(messageAddress != nullptr ? messageAddress : L"")
    {
    }

    int m_session;
    unsigned long long m_processId;
    FGStr<wchar_t> m_user;
    // The decimal descriptor of the agent's pipe connection.
    FGStr<wchar_t> m_address;
};

}  // namespace FSpace
