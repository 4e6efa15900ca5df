#pragma once

#include "FEncXml.h"
#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace {

// A small settings file in the XML dialect: every direct child of the root
// element is one setting, found by its tag, whose value is its text.
class FXmlConfigFile {
public:
    // loadFromFile's result for a file whose text does not parse.
    static constexpr int ParseFailed = static_cast<int>(0x80000000u);

    FXmlConfigFile() = default;

    // 0 on success; the open's error number when the file cannot be opened;
    // ParseFailed when its text is not one root element. Throws FException
    // "Reading settings.xml failed" when the opened file cannot be sized or
    // read. Only a successful load replaces the settings.
    int loadFromFile(const wchar_t* path);

    // The decoded text of the first direct child of the root named key
    // (exact, case-sensitive); false, with value unchanged, when none.
    bool getString(const wchar_t* key, FGStr<wchar_t>& value) const;
    // "1", or "true"/"on" in any ASCII case, is true; a missing key or an
    // empty text gives defaultValue; any other text is false.
    bool getBool(const wchar_t* key, bool defaultValue) const;

private:
    // Declared in this order so that the root goes before the text it points into.
    FEncXmlDocument<wchar_t> m_document;
    FRef<FEncXmlNode<wchar_t>> m_root;
};

}  // namespace FSpace
