#pragma once

// The session-wide settings a moderator publishes to every participant in
// the slot "SETTINGXML" (client 0): his telephone dial-in entries, the
// telephone-conference and conference-information texts in every language,
// two web addresses and the visibility of the two tabs. The value is the
// record SessionXmlInfo as narrow XML followed by one zero byte.
//
// The same slot handler follows two session-wide flag slots: the Opus
// audio codec and the choice of video quality.
//
// Threads: the reader runs on the core thread that raised the slot event
// and calls the delegate there.

#include <memory>
#include <string>
#include <vector>

#include "FComExtendedSession.h"
#include "FComSessionSlot.h"
#include "FOCSessionDelegate.h"
#include "FOCTypes.h"
#include "FTypeBinary.h"
#include "KmoCustomization.h"
#include "SessionXmlInfo.h"
#include "TelcoInfo.h"

namespace FSpace {

constexpr const wchar_t* SettingXmlSlotName = L"SETTINGXML";

// The XML text of a SessionXmlInfo filled from the two text tables (in their
// order), the configuration's dial-in entries and web addresses, and the
// two tab flags.
std::string settingXmlForSlot(const FOCLangTexts& telcoTexts, const FOCLangTexts& conferenceTexts,
                              const Customization& configuration, bool telcoTabVisible, bool oldConfTabVisible);
// The slot value of that text: its bytes and one zero byte.
TFBinary<unsigned char> settingXmlSlotValue(const std::string& xml);

// What the user interface receives of the record, in record order; a later
// text of the same language replaces an earlier one.
std::vector<TelcoInfo> copyTelcoInfoSettings(const FMemberOf<FArrayOf<TelCoEntry>>& entries);
FOCLangTexts copyTelcoInfoTexts(const FMemberOf<FArrayOf<LangEntry>>& entries);

enum class SettingsSlotKind { Other, SettingXml, OpusCodec, VideoQualitySelection };
// By name: "SETTINGXML" and any longer name beginning with it; else a name
// containing the Opus switch's name (the policy's "CODECOPUS_ENABLED" spelling
// too), tested before "VIDEO_SELECTQUALITYALLOWED".
SettingsSlotKind settingsSlotKind(const wchar_t* name);

// The slot handler's work for the kinds above; other slots are left alone.
// raiser: the session that raised the slot event, whose slot is read and
// whose codec follows the Opus flag. infoSource: the bridge's current core
// session, whose customer field 2 is the information text (none: empty).
// A settings value that does not parse logs "Failed to deserialize
// SETTINGXML slot data" and reaches no delegate. A null delegate hears
// nothing; the codec still follows.
void settingsSlotUpdated(FComExtendedSession& raiser, const FComSessionSlotKey& key, FComSession* infoSource,
                         const std::shared_ptr<FOCSession>& facade, FOCSessionDelegate* delegate);

}  // namespace FSpace
