// Calendar summaries and descriptions: the input is cut at the first 0x01
// byte into summary and description (each byte one character; 0x02 followed
// by two bytes one character above 255, so zero low bytes occur), and its
// last twelve bytes pick start and end. The file written always equals the
// text narrowed up to its first zero byte, and the description stays on one
// line.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "FComMail.h"
#include "FSysInfoSystem.h"

using namespace FSpace;

namespace {

const std::string& folder()
{
    static const std::string made = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kmo-fuzz-ics-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        pattern += "/";
        FSysInfoSystem::m_data.strTempPath = FGStr<wchar_t>(pattern.c_str());
        return pattern;
    }();
    return made;
}

FTime timeFrom(const uint8_t* p)
{
    return FTime(static_cast<unsigned short>(1970 + p[0] * 4), p[1], p[2], p[3], p[4], p[5], 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) {
        return 0;
    }
    const std::string& dir = folder();
    uint8_t times[12] = {};
    size_t textSize = size;
    if (size >= 12) {
        textSize = size - 12;
        for (int i = 0; i < 12; ++i) {
            times[i] = data[textSize + i];
        }
    }
    std::wstring parts[2];
    int part = 0;
    for (size_t i = 0; i < textSize; ++i) {
        if (data[i] == 0x01 && part == 0) {
            part = 1;
        } else if (data[i] == 0x02 && i + 2 < textSize) {
            const wchar_t c = static_cast<wchar_t>(data[i + 1] | (data[i + 2] << 8));
            if (c != 0) {
                parts[part].push_back(c);
            }
            i += 2;
        } else if (data[i] != 0) {
            parts[part].push_back(static_cast<wchar_t>(data[i]));
        }
    }

    FComICSFile file(parts[0].c_str(), parts[1].c_str(), timeFrom(times), timeFrom(times + 6));
    const std::wstring text = file.Text().str() != nullptr ? file.Text().str() : L"";
    if (text.rfind(L"BEGIN:VCALENDAR\n", 0) != 0 || text.size() < 14 ||
        text.compare(text.size() - 14, 14, L"\nEND:VCALENDAR") != 0) {
        std::abort();
    }
    const size_t description = text.find(L"\nDESCRIPTION:", text.find(L"\nSUMMARY:") + 9 + parts[0].size());
    if (description == std::wstring::npos || text.compare(text.find(L'\n', description + 1), 12, L"\nPRIORITY:5\n") != 0) {
        std::abort();
    }
    if (!file.Create()) {
        std::abort();
    }
    std::string expected;
    for (wchar_t c : text) {
        const char byte = static_cast<char>(c & 0xff);
        if (byte == 0) {
            break;
        }
        expected.push_back(byte);
    }
    std::ifstream in(dir + "conference.ics", std::ios::binary);
    std::ostringstream written;
    written << in.rdbuf();
    if (written.str() != expected) {
        std::abort();
    }
    return 0;
}
