#pragma once

// A process the service started or adopted.

#include <cstdint>

#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace {

struct _KmoProcessInfo {
    // The process id in the low 32 bits.
    uint64_t m_value = 0;

    uint32_t processId() const noexcept { return static_cast<uint32_t>(m_value & 0xffffffffu); }
};

class SubProcess {
public:
    enum SubProcessType : int { ClientInSession = 1, ExecutedProgram = 5 };

    SubProcess(_KmoProcessInfo info, int session, const wchar_t* name, const wchar_t* name2, SubProcessType type)
        : m_info(info), m_session(session), m_name(name != nullptr ? name : L""), m_name2(name2 != nullptr ? name2 : L""),
          m_type(type)
    {
    }

    _KmoProcessInfo m_info;
    int m_session;
    FGStr<wchar_t> m_name;
    FGStr<wchar_t> m_name2;
    SubProcessType m_type;
};

}  // namespace FSpace
