/*
 * Wraps a core buffer by copying its counted reference; both accessors treat an empty reference as
 * zero bytes.
 */
#include "FOCBinaryData.h"

namespace FSpace {

std::shared_ptr<FOCBinaryData> FOCBinaryData::objectWithRFBinary(const Buffer* buffer)
{
    return std::make_shared<FOCBinaryData>(buffer);
}

FOCBinaryData::FOCBinaryData(const Buffer* buffer)
{
    if (buffer != nullptr) {
        raw_data = *buffer;
    }
}

size_t FOCBinaryData::length() const
{
    return raw_data ? static_cast<size_t>(raw_data->Size()) : 0;
}

const unsigned char* FOCBinaryData::bytes() const
{
    // Testing the length first keeps an empty reference from being dereferenced.
    return length() > 0 ? raw_data->Data() : nullptr;
}

}  // namespace FSpace
