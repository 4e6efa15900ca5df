#include "FSysLog.h"

#include <syslog.h>

#include <string>

#include "PlatLog.h"
#include "RemoteBytes.h"

namespace FSpace {

int FSysLogBase::levelOf(int type) noexcept
{
    switch (type) {
    case Information: return LOG_INFO;
    case Error: return LOG_ERR;
    case Warning: return LOG_WARNING;
    case Success: return LOG_INFO;
    default: return LOG_NOTICE;
    }
}

std::string FSysLogBase::joinLines(const FList<FGStr<wchar_t>>& lines)
{
    std::string text;
    for (const FGStr<wchar_t>& line : lines) {
        text += narrowBytes(line);
    }
    return text;
}

unsigned int FOSXSysLog::write(LogType type, unsigned int, const FList<FGStr<wchar_t>>& lines)
{
    const std::string text = joinLines(lines);
    if (!text.empty()) {
        Platform::sysLogAt(levelOf(type), text);
    }
    return 0;
}

FSysLogEntry::~FSysLogEntry()
{
    if (!m_lines.isEmpty()) {
        m_log.write(m_type, m_eventId, m_lines);
    }
}

FSysLogEntry& FSysLogEntry::operator<<(const wchar_t* text)
{
    m_lines.add(FGStr<wchar_t>(text != nullptr ? text : L""));
    return *this;
}

}  // namespace FSpace
