/*
 * Formats one meeting as iCalendar text and writes it to a file that a mail can carry. The
 * constructor does all the formatting in memory, so the times, stamp and UID are settled before
 * any file exists. SaveToTemp, reached directly or through Create, narrows that finished text to
 * bytes and puts it on disk. onGetFileName has a path to report only after SaveToTemp has composed
 * one.
 */
#include "FComMail.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "FSysInfoSystem.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

// Wide text holding bytes one a unit, narrowed up to the first zero byte.
std::string narrowToZero(const FGStr<wchar_t>& text)
{
    std::string out;
    const wchar_t* units = text.str();
    if (units == nullptr) {
        return out;
    }
    out.reserve(static_cast<size_t>(text.length()));
    for (; *units != 0; ++units) {
        // Only the low eight bits survive, so a nonzero unit such as 0x0100 narrows to zero and
        // ends the text here, although the loop condition let it through.
        const char byte = static_cast<char>(static_cast<unsigned char>(*units & 0xff));
        if (byte == 0) {
            break;
        }
        out.push_back(byte);
    }
    return out;
}

// A write may take only part of the bytes, so the loop resumes at the count already done. An
// interrupted call is retried; a zero return counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The GUID's 36 characters without its braces.
FGStr<wchar_t> uidText()
{
    FGUID guid;
    guid.generate();
    const FGStr<wchar_t> braced = guid.toWString();
    return FGStr<wchar_t>(FStrToken<wchar_t>(braced.str() + 1, 36));
}

}  // namespace

bool getTimestamp(FTime time, FGStr<wchar_t>& text)
{
    char buffer[32];
    // Zero padding keeps the fields at fixed width: 9:05:07 becomes 090507.
    std::snprintf(buffer, sizeof(buffer), "%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(time.Year()),
                  static_cast<int>(time.Month()), static_cast<int>(time.Day()), static_cast<int>(time.Hour()),
                  static_cast<int>(time.Minute()), static_cast<int>(time.Second()));
    text = FGStr<wchar_t>();
    text.appendValueOf(buffer);
    return true;
}

FComICSFile::FComICSFile(const wchar_t* summary, const wchar_t* description, FTime start, FTime end)
{
    FTime stamp;
    stamp.setNow();
    FGStr<wchar_t> startText, endText, stampText;
    getTimestamp(start, startText);
    getTimestamp(end, endText);
    getTimestamp(stamp, stampText);

    FGStr<wchar_t> escaped(description != nullptr ? description : L"");
    // A raw line break would end the DESCRIPTION property early, so it becomes a backslash and an
    // n within the same line.
    escaped.attach(FGStr<wchar_t>::replace(escaped.str(), escaped.length(), L"\n", 1, L"\\n", 2, -1));

    FMStr<wchar_t> text;
    auto line = [&text](const wchar_t* head, const wchar_t* rest = nullptr) {
        text.appendValueOf(head);
        if (rest != nullptr) {
            text.appendValueOf(rest);
        }
        text.appendValueOf(L"\n");
    };
    line(L"BEGIN:VCALENDAR");
    line(L"VERSION:2.0");
    line(L"METHOD:PUBLISH");
    line(L"BEGIN:VEVENT");
    line(L"DTSTART:", startText.str());
    line(L"DTEND:", endText.str());
    line(L"LOCATION:");
    line(L"UID:", uidText().str());
    line(L"DTSTAMP:", stampText.str());
    line(L"SUMMARY:", summary);
    line(L"DESCRIPTION:", escaped.str());
    line(L"PRIORITY:5");
    line(L"CLASS:PUBLIC");
    line(L"BEGIN:VALARM");
    // The alarm goes off 15 minutes before the event starts.
    line(L"TRIGGER:-PT15M");
    line(L"ACTION:DISPLAY");
    line(L"DESCRIPTION:REMINDER");
    line(L"END:VALARM");
    line(L"END:VEVENT");
    text.appendValueOf(L"END:VCALENDAR");
    m_strText = FGStr<wchar_t>(FStrToken<wchar_t>(text));
}

FComICSFile::~FComICSFile() = default;

bool FComICSFile::Create() { return SaveToTemp(); }

bool FComICSFile::SaveToTemp()
{
    FGStr<wchar_t> folder;
    if (FSysInfoSystem::getTempPath(folder) != 0) {
        return false;
    }
    m_strFileName = folder;
    m_strFileName.appendValueOf(FileName);
    m_bNamed = true;

    const std::string target = narrowToZero(m_strFileName);
    const std::string directory = folder.isEmpty() ? std::string("./") : narrowToZero(folder);
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkstemp overwrites the six X's in place, hence the writable, zero-terminated copy below.
    std::string pattern = directory + ".conference.ics.XXXXXX";
    std::vector<char> aside(pattern.begin(), pattern.end());
    aside.push_back('\0');
    FUniqueFd file(::mkstemp(aside.data()));
    const int fd = file.get();
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, narrowToZero(m_strText));
    // Closed even after a failed write, and before the rename, since close can still report a
    // write error.
    const bool closed = file.close() == 0;
    if (!written || !closed || ::rename(aside.data(), target.c_str()) != 0) {
        ::unlink(aside.data());
        return false;
    }
    return true;
}

bool FComICSFile::Destroy() { return false; }

bool FComICSFile::onGetFileName(FGStr<wchar_t>& name)
{
    if (!m_bNamed) {
        return false;
    }
    name = m_strFileName;
    return !m_strFileName.isEmpty();
}

}  // namespace FSpace
