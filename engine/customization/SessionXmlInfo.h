#pragma once

// Records the session publishes to its participants with the module
// configuration's texts: language-keyed texts, the telephone entries and
// the switches of the telephone and old-conference tabs.

#include "FTypeString.h"
#include "FTypeValue.h"
#include "KmoCustomization.h"

namespace FSpace {

// A text for one language.
struct LangEntry : F_RECORD(LangEntry) {
    F_MEMBER(FGStr<wchar_t>, strLangKey);
    F_MEMBER(FGStr<wchar_t>, strValue);
    F_RECORD_END;
};

struct SessionXmlInfo : F_RECORD(SessionXmlInfo) {
    F_MEMBER(FArrayOf<LangEntry>, telcoInfoTexts);
    F_MEMBER(FArrayOf<TelCoEntry>, telcoEntries);
    F_MEMBER(FGStr<wchar_t>, strWebBrowserURL);
    F_MEMBER(FGStr<wchar_t>, strWebBrowser2URL);
    F_MEMBER(FArrayOf<LangEntry>, listOldConfTexts);
    // Both tabs start hidden until the session says otherwise.
    F_MEMBER(bool, bTelcoTabVisible, false);
    F_MEMBER(bool, bOldConfTabVisible, false);
    F_RECORD_END;
};

}  // namespace FSpace
