/*
 * Fills a session's settings in two passes: first the configuration's values, then a
 * start-parameter text that is cut at white space and applied item by item. Each item is split at
 * a colon, its name is lowered and matched, and its value goes to the transport, log or monitor
 * fields. The text is worked through from left to right, so the order of its items matters. An
 * item that is not recognized does not stop the ones after it.
 */
#include "SessionStartParams.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FComHttp.h"

namespace FSpace {

namespace {

// Texts of the configuration hold UTF-8 bytes one per wide unit, so only
// the ASCII separators can be told apart without decoding; a byte above
// 0x7F may be part of a multi-byte character and never splits.
bool isSeparator(wchar_t c) noexcept
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}

// The names and values compared are ASCII, and no other character lowers
// to an ASCII one in these texts' byte form.
std::wstring lowered(std::wstring_view text)
{
    std::wstring out(text);
    for (auto& c : out) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return out;
}

// Keeps empty parts: "tcp,,http" gives three views and an empty text gives one, so the result is
// never empty. The views point into the given text, which must outlive them.
std::vector<std::wstring_view> splitAt(std::wstring_view text, wchar_t separator)
{
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
        if (end == std::wstring_view::npos) {
            return parts;
        }
        // A separator at the very end leaves start equal to the size, where substr still yields a
        // valid empty last part.
        start = end + 1;
    }
}

std::string forLog(std::wstring_view item)
{
    // One byte per wide unit, as the configuration's texts hold them.
    std::string out;
    out.reserve(item.size());
    for (const wchar_t c : item) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

void applyTransport(FSessionSettings& settings, std::wstring_view value)
{
    bool fhttp = false;
    bool fhttps = false;
    bool tcp = false;
    bool http = false;
    bool https = false;
    // Held in a named variable because the views in the loop point into it.
    const std::wstring list = lowered(value);
    for (const auto element : splitAt(list, L',')) {
        fhttp = fhttp || element == L"fhttp";
        fhttps = fhttps || element == L"fhttps";
        tcp = tcp || element == L"tcp";
        http = http || element == L"http";
        https = https || element == L"https";
    }
    settings.bFastHttp = fhttp;
    settings.bFastHttps = fhttps;
    // The list replaces the configured protocols completely, and what it does not name is
    // disabled. "tcp,fhttps" sets bFastHttps, clears bFastHttp and disables only HTTP, because
    // fhttps alone keeps HTTPS enabled. An empty list disables all three.
    int32_t disabled = 0;
    if (!tcp) {
        disabled |= FSessionSettings::DisabledTcp;
    }
    if (!http && !fhttp) {
        disabled |= FSessionSettings::DisabledHttp;
    }
    if (!https && !fhttps) {
        disabled |= FSessionSettings::DisabledHttps;
    }
    settings.iDisabledProtocols = disabled;
}

void applyItem(FSessionSettings& settings, std::wstring_view item)
{
    // Only the first colon splits; later ones stay in the value.
    const size_t colon = item.find(L':');
    if (colon == std::wstring_view::npos) {
        CNSLog("Start parameter skipped: %s", forLog(item).c_str());
        return;
    }
    const std::wstring name = lowered(item.substr(0, colon));
    const std::wstring_view value = item.substr(colon + 1);
    if (name == L"/transport") {
        applyTransport(settings, value);
    } else if (name == L"/transportlog") {
        settings.bVerboseTransporterLog = lowered(value) == L"on";
        if (settings.bVerboseTransporterLog) {
            FComHttpBase::RedirectLogsToFile = true;
        }
    } else if (name == L"/monitor") {
        // A value without digits, as in "/monitor:x", still sets the field, to 0.
        settings.iMonitor = startParamInteger(value);
    } else {
        CNSLog("Start parameter skipped: %s", forLog(item).c_str());
    }
}

}  // namespace

int32_t startParamInteger(std::wstring_view text) noexcept
{
    size_t i = 0;
    while (i < text.size() && isSeparator(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Accumulates towards the bound only, so no digit count overflows.
    constexpr int64_t bound = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // The bound is 2,147,483,648, one above the largest positive result, because the negative
        // side reaches that far. From there one more digit gives at most 21,474,836,489 before min
        // cuts it back.
        magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - L'0'), bound);
    }
    if (negative) {
        // "-3000000000" stops at the bound and gives -2,147,483,648; the same digits without the
        // sign give 2,147,483,647.
        return static_cast<int32_t>(-magnitude);
    }
    return static_cast<int32_t>(std::min<int64_t>(magnitude, bound - 1));
}

void updateSettingsWithStartParams(FSessionSettings& settings, const FGStr<wchar_t>& parameters)
{
    const std::wstring_view text(parameters.c_str(), static_cast<size_t>(parameters.length()));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && !isSeparator(text[end])) {
            ++end;
        }
        // Two separators in a row make an empty item; without this test each would be logged as a
        // skipped parameter.
        if (end > start) {
            applyItem(settings, text.substr(start, end - start));
        }
        // Steps over the separator. After the last item start may be size + 1, which ends the loop
        // before any substr.
        start = end + 1;
    }
}

void fillSessionSettings(FSessionSettings& settings, const Customization& configuration, bool isMaster,
                         bool isRemoteClient)
{
    settings.bRemoteClient = isRemoteClient;
    settings.bMediaServerOff = !configuration.flagMediaServerEnabled.Value();
    settings.iOpusFrameSize = configuration.iCodecOpusFrameSize.Value();
    settings.iG722FrameSize = configuration.iCodecG722FrameSize.Value();
    settings.bServerRecording = configuration.flagServerRecording.Value();
    settings.bAudioControls = configuration.flagAudioControls.Value();
    settings.bAudioControlsExternal = configuration.flagAudioControlsExternal.Value();
    // This mask, the two fast flags and the verbose log flag are only starting values: the start
    // parameters may replace them, so they have to be set first.
    settings.iDisabledProtocols = configuration.iDisabledProtocols.Value();
    settings.bSendFastPackets = configuration.flagSendFastPackets.Value();
    settings.bMultipleTransporters = configuration.flagMacUseMultiTransporters.Value();
    settings.bFastHttp = configuration.flagMacUseFastHTTP.Value();
    settings.bFastHttps = configuration.flagMacUseFastHTTPS.Value();
    settings.bMultiChannelsWithHttp = configuration.flagAllowMultiChannelsWithHTTP.Value();
    settings.bVerboseTransporterLog = configuration.flagTransporterLogVerbose.Value();
    settings.strJoinValue = L"1031";
    // Added to, not assigned like the other fields, so filling the same settings twice appends the
    // key twice.
    settings.strSigningKey += FStrToken<wchar_t>(configuration.strServerSignPK.Value());
    // The monitor number has no configuration value above; without a "/monitor" item it keeps what
    // the caller's settings held.
    updateSettingsWithStartParams(settings, isMaster ? configuration.strStartParametersMaster.Value()
                                                     : configuration.strStartParametersClient.Value());
}

}  // namespace FSpace
