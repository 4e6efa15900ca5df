#pragma once

// The XML form of records: one element per record named after it, one child
// element per member in member order, no attributes and no white space.
// T is the character type of the XML text (char or wchar_t); record and
// member names are narrow and widened byte by byte in the wide variant.

#include "FEncXml.h"
#include "FTypeString.h"
#include "FTypeValue.h"

namespace FSpace {

template <class T>
class FEncXmlTools {
public:
    // Appends the record's element; false, appending nothing, for a record
    // without members. With omitEmpty, members whose text is empty (numbers
    // equal to zero, empty strings, arrays without items) are left out.
    // A char or wchar_t member throws FInvalidOperationException.
    static bool serializeStructure(const TFStructuralBase<char>& record, FMStr<T>& out, bool omitEmpty);
    // Appends one value's element, named by its type's item name when
    // asArrayItem is set. Always true.
    static bool serializeValue(const TFValueBase<FTypeId>& value, FMStr<T>& out, bool omitEmpty, bool asArrayItem);

    // Fills the record from the root element of the text (its tag is not
    // compared with the record's name); false when the text does not parse.
    static bool deserializeStructure(TFStructuralBase<char>& record, const T* text);
    // Each member is read from the one child element named after it; a
    // missing element leaves the member as it was, two of them fail the read.
    static bool deserializeStructure(TFStructuralBase<char>& record, const FEncXmlNode<T>& node);
    // Sets the value from the element's decoded text (arrays: from its child
    // elements, appended to the items already held).
    static bool deserializeValue(TFValueBase<FTypeId>& value, const FEncXmlNode<T>& node);
};

extern template class FEncXmlTools<char>;
extern template class FEncXmlTools<wchar_t>;

}  // namespace FSpace
