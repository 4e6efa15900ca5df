#pragma once

#include <cstddef>

#include "FEncXml.h"
#include "FTypeContainer.h"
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
    // The same for bytes already read: 0, or ParseFailed. The text ends at
    // the first NUL.
    int loadFromBytes(const char* bytes, size_t size);

    // The decoded text of the first direct child of the root named key
    // (exact, case-sensitive); false, with value unchanged, when none.
    bool getString(const wchar_t* key, FGStr<wchar_t>& value) const;
    // "1", or "true"/"on" in any ASCII case, is true; a missing key or an
    // empty text gives defaultValue; any other text is false.
    bool getBool(const wchar_t* key, bool defaultValue) const;
    // getString's text read as a number: an optional "-" and the decimal
    // digits that follow, in 32 bits without an overflow test (a negative
    // number as its two's complement); no leading digits give 0. A missing
    // key or an empty text gives defaultValue.
    unsigned int getInteger(const wchar_t* key, unsigned int defaultValue) const;
    // Appends the decoded text of every direct child named key whose text
    // is not empty, in document order. False when no document is loaded or
    // no child has the name.
    bool getStringList(const wchar_t* key, FList<FGStr<wchar_t>>& list) const;
    // For every direct child named element: its keyAttribute's value with
    // its valueAttribute read as a number (empty or missing: 0); a child
    // without a key is skipped and a repeated key takes the later value.
    // False when no document is loaded or no child has the name.
    bool getIntegerMap(const wchar_t* element, const wchar_t* keyAttribute, const wchar_t* valueAttribute,
                       FMap<FGStr<wchar_t>, unsigned int>& map) const;

    // The number rule of getInteger for a whole text.
    static unsigned int readNumber(const wchar_t* text);

private:
    // Declared in this order so that the root goes before the text it points into.
    FEncXmlDocument<wchar_t> m_document;
    FRef<FEncXmlNode<wchar_t>> m_root;
};

}  // namespace FSpace
