/*
 * Formats printf-style messages and passes each finished text to route(), which offers it to the
 * transfer log first and to the system log function if that declines. CNSInitLog stores the mode
 * and facility that CNSUseNewLogBook reads later, so it has to run before a log file can be
 * opened. Opening a file first clears old ones out of the folder, and problems met while clearing
 * are reported through these same logging functions.
 */
#include "CNSLog.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "FLogFile.h"
#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "PlatFiles.h"
#include "PlatLog.h"
#include "PlatProcess.h"

using namespace FSpace;

namespace {

std::atomic<int> g_currentLogMode{0};
// The atomic covers the pointer alone; the characters behind it must stay alive and unchanged for
// as long as the facility can be read.
std::atomic<const char*> g_currentLogFacility{""};

void route(const char* text)
{
    if (!FTransferLog::log(text)) {
        CNSSysLogMsg(text);
    }
}

void formatAndRoute(const char* format, va_list arguments)
{
    char buffer[4096];
    // The size passed counts the terminating null, so a text that is too long is cut and still
    // ends properly.
    std::vsnprintf(buffer, 4095, format, arguments);
    route(buffer);
}

}  // namespace

void OCAppendStackTrace(const std::vector<std::string>& symbols, unsigned long from, std::string& out)
{
    char header[128];
    std::snprintf(header, sizeof header, "\n---- Thread[%lx] ", Platform::threadNumber());
    out += header;
    out += Platform::threadName();
    out += "\n";
    for (unsigned long i = from; i < symbols.size(); ++i) {
        std::string entry = symbols[i];
        const std::string mangled = Platform::frameSymbol(entry);
        if (const auto readable = Platform::demangle(mangled)) {
            // The mangled name has to be a piece of the entry: if find() came back with npos,
            // replace() would throw. Without a readable form the entry stays as it is.
            entry.replace(entry.find(mangled), mangled.size(), *readable);
        }
        out += entry;
        out += "\n";
    }
    out += "----\n";
}

namespace {

// "YYYY-MM-DDTHH-MM-SS.mmm", as getNewLogFileNameW writes it, somewhere in name.
bool hasLogTimeStamp(const std::string& name)
{
    // A 'd' stands for any digit and every other character for itself; n is 23, without the
    // terminating null. Only the shape is checked, so a month of 99 passes too.
    static const char shape[] = "dddd-dd-ddTdd-dd-dd.ddd";
    const size_t n = sizeof shape - 1;
    // Adding n to start, rather than subtracting it from the size, keeps names under 23 characters
    // from wrapping around; they get no pass at all.
    for (size_t start = 0; start + n <= name.size(); ++start) {
        size_t i = 0;
        for (; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[start + i]);
            if (shape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[i])) {
                break;
            }
        }
        if (i == n) {
            return true;
        }
    }
    return false;
}

bool hasLogSuffix(const std::string& name)
{
    // For a shorter name the subtraction below would wrap and substr would throw.
    if (name.size() < 4) {
        return false;
    }
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) {
        // tolower is undefined for negative values, which a plain char above 0x7F can have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return suffix == ".txt" || suffix == ".log" || suffix == ".zip";
}

}  // namespace

extern "C" void CNSInitLog(int32_t logMode, int32_t sink, const char* facility, const char* logDir)
{
    const bool traced = Platform::isTraced();
    g_currentLogFacility.store(facility);
    g_currentLogMode.store(logMode);

    // Bit 0x2 is tested first, so a mode of 0x3 turns debug lines on. With neither bit and no
    // tracing the switch keeps its setting.
    if ((logMode & 0x2) != 0 || traced) {
        LogSwitches::setDebugLogEnabled(true);
    } else if ((logMode & 0x1) != 0) {
        LogSwitches::setDebugLogEnabled(false);
    }

    // An empty or one-character folder such as "/" is ignored. This step comes before the log file
    // is opened, because CNSUseNewLogBook asks for the folder set here.
    if (logDir != nullptr && std::strlen(logDir) > 1) {
        try {
            const FGStr<wchar_t> dir(logDir);
            FSysInfoPaths::setUserLogDirW(dir.c_str());
        } catch (...) {
            Platform::generalLog(std::string("Failed to set user log dir: ") + logDir);
        }
    }

    if ((logMode & 0x100) != 0) {
        CNSUseNewLogBook();
    }

    // The sink is chosen last, so a failure in the steps above is reported before the general log
    // can be switched off.
    if (sink == -1) {
        LogSwitches::setGeneralLogDisabled(true);
    } else if (sink == 1) {
        Platform::sysLogOpen(facility, traced);
    }
}

void CNSDisableFileLogging()
{
    FTransferLog::useLogBook(FRef<FLogBook>());
}

FRef<FLogBook> CNSUseNewLogBook()
{
    if ((g_currentLogMode.load() & 0x100) == 0) {
        return FRef<FLogBook>();
    }
    const FGStr<wchar_t> folder = FSysInfoPaths::getUserLogDirW();
    const FGStr<char> narrowFolder(folder.c_str());
    // 720 minutes keep the files of the last twelve hours.
    CNSCleanupLogDir(narrowFolder.c_str(), 720);

    const char* facility = g_currentLogFacility.load();
    // A std::string must not be made from a null pointer; without a facility the prefix is just
    // "_".
    std::string prefix = facility != nullptr ? facility : "";
    prefix += "_";
    const FGStr<wchar_t> path = FSysInfoPaths::getNewLogFileNameW(prefix.c_str(), ".txt");
    try {
        // If the constructor throws, useLogBook is not reached and a logbook set earlier stays in
        // use.
        FRef<FLogBook> book(new FLogBookFile(path.c_str()));
        FTransferLog::useLogBook(book);
        return book;
    } catch (const FException&) {
        Platform::generalLog("Failed to create LogBookFile.");
        return FRef<FLogBook>();
    }
}

extern "C" void CNSCleanupLogDir(const char* dir, double maxAgeMinutes)
{
    if (dir == nullptr || *dir == 0) {
        return;
    }
    std::vector<Platform::FolderEntry> entries;
    if (!Platform::listFolder(dir, entries)) {
        return;
    }
    const uid_t self = geteuid();
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const auto& entry : entries) {
        // Names are checked first, so unrelated files are passed over without a message even when
        // their attributes could not be read.
        if (!hasLogSuffix(entry.name) || !hasLogTimeStamp(entry.name)) {
            continue;
        }
        if (!entry.attributesRead) {
            OCNSLog("cleanupLogDir: Failed to get attributes of cleanup directory: %s", entry.path.c_str());
            continue;
        }
        // In a folder shared by all users, links and other users' files are
        // not ours to remove.
        if (!entry.regular || entry.owner != self) {
            continue;
        }
        // The difference is signed: a file dated in the future gets a negative age and is kept. At
        // 720 minutes the limit is 43200 seconds, and a file of exactly that age also stays.
        const double age = static_cast<double>(now - entry.modifiedSeconds);
        if (age > maxAgeMinutes * 60.0) {
            std::string error;
            if (!Platform::removeFile(entry.path, error)) {
                OCNSLog("Failed to delete log file: %s, error: %s", entry.path.c_str(), error.c_str());
            }
        }
    }
}

extern "C" const char* CNSLogFacility()
{
    return g_currentLogFacility.load();
}

extern "C" void CNSLog(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    formatAndRoute(format, arguments);
    va_end(arguments);
}

extern "C" void CNSDbgLog(const char* format, ...)
{
    if (!CNSDbgLogEnabled()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    formatAndRoute(format, arguments);
    va_end(arguments);
}

extern "C" void OCLogV(const char* format, va_list arguments)
{
    va_list measure;
    // Formatting uses up an argument list, so the measuring pass works on a copy and leaves the
    // original for the second pass.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length means that formatting failed; the line is dropped.
    if (length < 0) {
        return;
    }
    // One extra character makes room for the terminating null, which the resize below takes off
    // again: "abc" needs 4, then shrinks to 3.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    route(text.c_str());
}

extern "C" void OCNSLog(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    OCLogV(format, arguments);
    va_end(arguments);
}

extern "C" void OCNSDbgLog(const char* format, ...)
{
    if (!CNSDbgLogEnabled()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    OCLogV(format, arguments);
    va_end(arguments);
}

extern "C" void CNSLogWithStackTrace(const char* format, ...)
{
    char buffer[8192];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, 8191, format, arguments);
    va_end(arguments);
    // The limit applies to the message only; as a string it can grow by a stack of any length.
    std::string text(buffer);
    // Entry 0 is this function's own frame.
    OCAppendStackTrace(Platform::callStackSymbols(), 1, text);
    route(text.c_str());
}
