#pragma once

// The server's table of one service's state values, kept from the state
// texts the service reports: lines split at CR LF, "-key" removes a key,
// "+key=value" (split at the first "=", the value's "\\", "\r" and "\n"
// read back) sets one. Other lines change nothing and are counted.
//
// Threads: one caller at a time (the admin holds its lock).

#include <cstddef>
#include <map>
#include <string>

namespace FSpace::Server {

class LoopbackStateTable {
public:
    // Keys beyond this many are not added (counted as refused).
    static constexpr size_t MaxKeys = 10000;

    // False when a line was refused; the good lines are applied all the same.
    bool apply(const std::wstring& text);
    void setUpdateError(const std::wstring& text) { m_updateError = text; }

    const std::map<std::wstring, std::wstring>& values() const { return m_values; }
    const std::wstring& updateError() const { return m_updateError; }
    size_t refusedLines() const { return m_refused; }

    // A value read back from its escaped form: "\\" "\r" "\n" become
    // backslash, CR and LF; any other backslash stays as it is.
    static std::wstring unescape(const std::wstring& text);

private:
    bool applyLine(const std::wstring& line);

    std::map<std::wstring, std::wstring> m_values;
    std::wstring m_updateError;
    size_t m_refused = 0;
};

}  // namespace FSpace::Server
