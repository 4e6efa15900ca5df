/*
 * Carries session settings between the configuration's types and the XML text held in a session
 * slot, and reacts when a slot is updated. For sending, the texts, entries, browser addresses and
 * tab flags are gathered in one structure, serialized and wrapped as bytes. For receiving, the
 * slot's name selects a kind: the XML kind is parsed and copied into the facade's types, while the
 * two switches are read as booleans. The results go to the delegate, which may be null.
 */
#include "SettingsSlot.h"

#include <cwchar>

#include "CNSLog.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

// Each language and text pair becomes one entry; copyTelcoInfoTexts is the way back.
void appendTexts(FMemberOf<FArrayOf<LangEntry>>& into, const FOCLangTexts& texts)
{
    for (const auto& [language, text] : texts) {
        LangEntry entry;
        entry.strLangKey = coreText(language);
        entry.strValue = coreText(text);
        into.ArrayAdd(entry);
    }
}

// A substring test, so a prefix such as "SETTING_BOOL_" in a published name does not prevent the
// match.
bool contains(const wchar_t* name, const wchar_t* part)
{
    return std::wcsstr(name, part) != nullptr;
}

}  // namespace

std::string settingXmlForSlot(const FOCLangTexts& telcoTexts, const FOCLangTexts& conferenceTexts,
                              const Customization& configuration, bool telcoTabVisible, bool oldConfTabVisible)
{
    SessionXmlInfo info;
    appendTexts(info.telcoInfoTexts, telcoTexts);
    appendTexts(info.listOldConfTexts, conferenceTexts);
    const auto& entries = configuration.telcoEntries;
    for (long i = 0; i < entries.ArrayItemCount(); ++i) {
        info.telcoEntries.ArrayAdd(entries[i]);
    }
    // An empty address is not assigned, so the structure keeps its own initial value.
    if (!configuration.strWebBrowserURL.Value().isEmpty()) {
        info.strWebBrowserURL = configuration.strWebBrowserURL.Value();
    }
    if (!configuration.strWebBrowser2URL.Value().isEmpty()) {
        info.strWebBrowser2URL = configuration.strWebBrowser2URL.Value();
    }
    info.bTelcoTabVisible = telcoTabVisible;
    info.bOldConfTabVisible = oldConfTabVisible;
    FMStr<char> xml;
    FEncXmlTools<char>::serializeStructure(info, xml, false);
    return std::string(xml.c_str(), static_cast<size_t>(xml.length()));
}

// A std::string keeps a zero right after its characters, so reading size() + 1 bytes stays in
// bounds: a text of 500 bytes gives a value of 501.
TFBinary<unsigned char> settingXmlSlotValue(const std::string& xml)
{
    // The zero byte travels with the text and counts in the length.
    return TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(xml.c_str()),
                                   static_cast<long>(xml.size() + 1));
}

std::vector<TelcoInfo> copyTelcoInfoSettings(const FMemberOf<FArrayOf<TelCoEntry>>& entries)
{
    std::vector<TelcoInfo> out;
    out.reserve(static_cast<size_t>(entries.ArrayItemCount()));
    for (long i = 0; i < entries.ArrayItemCount(); ++i) {
        const TelCoEntry& entry = entries[i];
        TelcoInfo info;
        info.setLangCode(focText(entry.LangCode.Value().c_str()));
        info.setPhoneNr(focText(entry.Number.Value().c_str()));
        info.setCosts(focText(entry.Costs.Value().c_str()));
        info.setCountry(focText(entry.Country.Value().c_str()));
        info.setLangId(focText(entry.Language.Value().c_str()));
        info.setDefaultSetting(entry.IsDefault.Value());
        out.push_back(std::move(info));
    }
    return out;
}

FOCLangTexts copyTelcoInfoTexts(const FMemberOf<FArrayOf<LangEntry>>& entries)
{
    FOCLangTexts out;
    for (long i = 0; i < entries.ArrayItemCount(); ++i) {
        // Assigning by key means that a language listed twice keeps the text of its later entry.
        out[focText(entries[i].strLangKey.Value().c_str())] = focText(entries[i].strValue.Value().c_str());
    }
    return out;
}

SettingsSlotKind settingsSlotKind(const wchar_t* name)
{
    // Null has to be ruled out first, because wcsncmp and wcsstr need valid strings.
    if (name == nullptr || name[0] == 0) {
        return SettingsSlotKind::Other;
    }
    // Compares at most 10 characters, so whatever follows the tenth does not matter. This test
    // comes before the substring tests and wins over them.
    if (std::wcsncmp(name, SettingXmlSlotName, 10) == 0) {
        return SettingsSlotKind::SettingXml;
    }
    // The policy publishes the switch as "SETTING_BOOL_SETTING_CODECOPUS_ENABLED",
    // which never contains "CODEC_OPUS_ENABLED"; both spellings are the switch.
    if (contains(name, L"CODEC_OPUS_ENABLED") || contains(name, L"CODECOPUS_ENABLED")) {
        return SettingsSlotKind::OpusCodec;
    }
    if (contains(name, L"VIDEO_SELECTQUALITYALLOWED")) {
        return SettingsSlotKind::VideoQualitySelection;
    }
    return SettingsSlotKind::Other;
}

void settingsSlotUpdated(FComExtendedSession& raiser, const FComSessionSlotKey& key, FComSession* infoSource,
                         const std::shared_ptr<FOCSession>& facade, FOCSessionDelegate* delegate)
{
    switch (settingsSlotKind(key.NameText())) {
    case SettingsSlotKind::SettingXml: {
        const TFBinary<unsigned char> bytes =
            raiser.getSlotData(FComSessionSlotKey(key.NameText(), key.ClientId()), TFBinary<unsigned char>());
        // The text ends at the value's zero byte, or at its end.
        const std::string text(reinterpret_cast<const char*>(bytes.Data()),
                               bytes.Data() == nullptr ? 0 : static_cast<size_t>(bytes.Size()));
        // A value from settingXmlSlotValue includes its zero byte, so the string is one longer
        // than the XML. Parsing through c_str() stops at that byte, and the string's own
        // terminator ends a value that came without one.
        SessionXmlInfo info;
        if (text.empty() || !FEncXmlTools<char>::deserializeStructure(info, text.c_str())) {
            CNSLog("Failed to deserialize SETTINGXML slot data");
            // The delegate hears nothing of a text that cannot be read.
            return;
        }
        const std::vector<TelcoInfo> entries = copyTelcoInfoSettings(info.telcoEntries);
        const FOCLangTexts texts = copyTelcoInfoTexts(info.telcoInfoTexts);
        // Without an infoSource the info text is empty, but the texts and entries still reach the
        // delegate.
        const std::string infoText = infoSource != nullptr ? focText(infoSource->CustomerField(2).c_str()) : "";
        if (delegate != nullptr) {
            delegate->sessionObject_telcoInfoUpdated_sessionInfoText_entries(facade, texts, infoText, entries);
        }
        return;
    }
    case SettingsSlotKind::OpusCodec: {
        const bool enabled = raiser.getSlotData(key, false);
        // The session takes the switch even when there is no delegate, and before the delegate is
        // told.
        raiser.UseOpusCodec(enabled);
        if (delegate != nullptr) {
            delegate->sessionObject_opusCodecEnabled(facade, enabled);
        }
        return;
    }
    case SettingsSlotKind::VideoQualitySelection: {
        // Unlike the codec switch, this one sets nothing on the session and is only passed on.
        const bool allowed = raiser.getSlotData(key, false);
        if (delegate != nullptr) {
            delegate->sessionObject_videoQualitySelectionAllowed(facade, allowed);
        }
        return;
    }
    case SettingsSlotKind::Other:
        return;
    }
}

}  // namespace FSpace
