/*
 * Gathers text lines into one entry and sends them to the local log socket as a single datagram.
 * FSysLogEntry collects lines through operator<< and its destructor hands them to the log's write;
 * FOSXSysLog joins them, turns the type into a level and calls CNSSysLog. That formats the message
 * and passes it to SysLogClient::send, which adds the header through datagram and falls back to
 * Platform::generalLog when the socket does not take it.
 */
#include "FSysLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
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
        // The text goes in as an argument, not as the format, so a percent sign in a line is
        // printed as it stands.
        CNSSysLog(levelOf(type), "%s", text.c_str());
    }
    return 0;
}

FSysLogEntry::~FSysLogEntry()
{
    // The log is held by reference and must outlive the entry. A single empty line still leads to
    // a write call.
    if (!m_lines.isEmpty()) {
        m_log.write(m_type, m_eventId, m_lines);
    }
}

FSysLogEntry& FSysLogEntry::operator<<(const wchar_t* text)
{
    m_lines.add(FGStr<wchar_t>(text != nullptr ? text : L""));
    return *this;
}

namespace SysLogClient {

std::string datagram(const char* tag, int level, const std::string& text)
{
    char head[128];
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // The mask keeps the level's low three bits beside the facility: level 3 gives 24 | 3, so
    // "<27>".
    std::snprintf(head, sizeof head, "<%d>%s %s[%d]: ", LOG_DAEMON | (level & LOG_PRIMASK), stamp,
                  tag != nullptr ? tag : "", static_cast<int>(::getpid()));
    std::string message = head;
    message.append(text, 0, MaxText);
    return message;
}

void send(const char* tag, int level, const std::string& text)
{
    const std::string socketPath = FSysRoot::path("/dev/log").c_str();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    bool sent = false;
    // Strictly less, because the copy below takes the terminating zero as well.
    if (socketPath.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const FUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int fd = socket.get();
        if (fd >= 0) {
            const std::string message = datagram(tag, level, text);
            sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                            sizeof address) == static_cast<ssize_t>(message.size());
        }
    }
    if (!sent) {
        // The fallback gets the bare text, without priority, time or tag.
        Platform::generalLog(text.substr(0, MaxText));
    }
}

}  // namespace SysLogClient

}  // namespace FSpace

extern "C" void CNSSysLog(int level, const char* format, ...)
{
    // One byte more than MaxText for the terminating zero; vsnprintf cuts longer messages.
    char buffer[FSpace::SysLogClient::MaxText + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    FSpace::SysLogClient::send(CNSLogFacility(), level, buffer);
}
