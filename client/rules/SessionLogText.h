// A session log entry on its way to the log pane: whether a logger's flag
// filter lets it through, the language key of its text, the text filled in
// from its parameters and names, and the cut that bounds one line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace FSpace::Client {

// Everything passes: the filter of a new logger and of a moderator.
constexpr uint32_t LogFilterAll = 0xffff;
// Entry bits the session adds: the local client is the source, the target.
constexpr uint32_t LogFlagFromLocalClient = 0x200;
constexpr uint32_t LogFlagToLocalClient = 0x400;
// An entry that is logged without a pop-up.
constexpr uint32_t LogFlagNoPopUp = 0x80;

// With the filter 0xffff or 0 an entry without flags always passes and a
// flagged one needs a bit in common with the filter; any other filter lets
// only entries through that share a bit with it.
bool logEntryPasses(uint32_t filter, uint32_t flags);

// The language key of an entry's text: the message key and "_SHORT".
std::string logTextKey(std::string_view messageKey);

// The entry's text, made in one pass over the template: "%1" to "%5" become
// the parameters in order ("%n" without an n-th parameter stays as it is;
// parameters after the fifth are never used), "%s" the source's name and
// "%t" the target's. What is put in is never scanned again, so a parameter
// holding "%2" or "%s" shows as typed and the text grows linearly.
std::string formatLogText(std::string_view pattern, const std::vector<std::string>& parameters,
                          std::string_view sourceName, std::string_view targetName);

// Bytes one log line may take.
constexpr size_t MaxLogLineBytes = 4096;
// The line as it is when it fits; else its longest start that ends on a
// UTF-8 character boundary and leaves room for "…", then "…".
std::string cutLogLine(std::string line);

}  // namespace FSpace::Client
