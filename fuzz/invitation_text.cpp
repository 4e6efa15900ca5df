// Invitation templates and values through prepareInvitationMessage: the
// input is cut at 0x01 bytes into the body, the three link templates, the
// session number text, the three URL bases and the five customer fields
// (each byte one character; 0x02 followed by two bytes one character above
// 255). The text never passes its bound, a refusal leaves the output as it
// was, and a body without placeholders comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FComMailMessage.h"
#include "scripted_session.h"

using namespace FSpace;

namespace {

Testing::ScriptedSession& session()
{
    static Testing::ScriptedSession* made = [] {
        auto* s = new Testing::ScriptedSession();
        s->session->setIdentity(123456789, 1, 1);
        s->session->updateState(FComSession::StateOffline);
        // A password that holds later placeholders, as the steps allow.
        s->session->open(L"v", L"c", 10, L"p%3[custfield1]%1", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        return s;
    }();
    return *made;
}

std::vector<std::wstring> fields(const uint8_t* data, size_t size)
{
    std::vector<std::wstring> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01) {
            out.emplace_back();
        } else if (data[i] == 0x02 && i + 2 < size) {
            const wchar_t c = static_cast<wchar_t>(data[i + 1] | (data[i + 2] << 8));
            if (c != 0) {
                out.back().push_back(c);
            }
            i += 2;
        } else if (data[i] != 0) {
            out.back().push_back(static_cast<wchar_t>(data[i]));
        }
    }
    out.resize(13);
    return out;
}

bool hasPlaceholder(const std::wstring& text)
{
    return text.find(L'%') != std::wstring::npos || text.find(L'[') != std::wstring::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    Testing::ScriptedSession& s = session();
    const std::vector<std::wstring> f = fields(data, size);
    s.session->setUrlBases(f[5].c_str(), f[6].c_str(), f[7].c_str());
    for (int n = 1; n <= 5; ++n) {
        s.session->setCustomerField(n, FGStr<wchar_t>(f[7 + n].c_str()));
    }
    // An empty link template field stands for a null one.
    auto orNull = [](const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); };
    const wchar_t* number = f[4].empty() ? nullptr : f[4].c_str();

    FGStr<wchar_t> out(L"before");
    const bool filled = FComMailMessage::prepareInvitationMessage(s.session.get(), out, nullptr, f[0].c_str(),
                                                                  orNull(f[1]), orNull(f[2]), orNull(f[3]), number);
    const std::wstring text = out.str() != nullptr ? out.str() : L"";
    if (!filled && text != L"before") {
        std::abort();
    }
    if (filled && static_cast<long>(text.size()) > FComMailMessage::MaxInvitationLength) {
        std::abort();
    }
    if (!hasPlaceholder(f[0]) && (!filled || text != f[0])) {
        std::abort();
    }
    // The coded number holds no placeholder character.
    const std::wstring coded = FComMailMessage::codedSessionNumber(f[4].c_str()).str() != nullptr
                                   ? FComMailMessage::codedSessionNumber(f[4].c_str()).str()
                                   : L"";
    if (hasPlaceholder(coded)) {
        std::abort();
    }
    return 0;
}
