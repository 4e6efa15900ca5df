#pragma once

// Entries of the system log: a type, an event id and text lines, written as
// one message when the entry goes out of scope.

#include <string>

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

class FSysLogBase {
public:
    enum LogType : int { Information = 0, Error = 1, Warning = 2, Success = 3 };

    explicit FSysLogBase(const wchar_t* source) : m_source(source != nullptr ? source : L"") {}
    // Virtual, so that a writer held through the base is destroyed whole.
    virtual ~FSysLogBase() = default;
    FSysLogBase(const FSysLogBase&) = delete;
    FSysLogBase& operator=(const FSysLogBase&) = delete;

    virtual unsigned int write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines) = 0;

    const FGStr<wchar_t>& source() const noexcept { return m_source; }
    // The system-log level of a type: 6, 3, 4, 6, else 5.
    static int levelOf(int type) noexcept;
    // The non-empty lines joined without separator, each unit narrowed to its low byte.
    static std::string joinLines(const FList<FGStr<wchar_t>>& lines);

private:
    FGStr<wchar_t> m_source;
};

// Writes through CNSSysLog at the type's level, so under the process log's
// facility; the source name is neither the tag nor part of the text.
class FOSXSysLog : public FSysLogBase {
public:
    explicit FOSXSysLog(const wchar_t* source) : FSysLogBase(source) {}
    // Always 0; an entry whose lines are all empty writes nothing.
    unsigned int write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines) override;
};

class FSysLogEntry {
public:
    FSysLogEntry(FSysLogBase& log, FSysLogBase::LogType type, unsigned int eventId)
        : m_log(log), m_type(type), m_eventId(eventId)
    {
    }
    // Writes the entry when it holds a line.
    ~FSysLogEntry();
    FSysLogEntry(const FSysLogEntry&) = delete;
    FSysLogEntry& operator=(const FSysLogEntry&) = delete;

    // A null text adds an empty line.
    FSysLogEntry& operator<<(const wchar_t* text);

private:
    FSysLogBase& m_log;
    FSysLogBase::LogType m_type;
    unsigned int m_eventId;
    FList<FGStr<wchar_t>> m_lines;
};

// The system log's one client: each message is one datagram in the local
// form "<PRI>Mmm dd hh:mm:ss TAG[pid]: text" (facility daemon) to
// <root>/dev/log; without a listening socket the text goes to standard
// error. The text is cut to 4095 bytes. Stateless, so any thread may send.
namespace SysLogClient {
constexpr size_t MaxText = 4095;
std::string datagram(const char* tag, int level, const std::string& text);
void send(const char* tag, int level, const std::string& text);
}  // namespace SysLogClient

}  // namespace FSpace

// One message at a system-log level, under CNSInitLog's facility name; never
// into the log book, whatever the console switch says.
extern "C" void CNSSysLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
