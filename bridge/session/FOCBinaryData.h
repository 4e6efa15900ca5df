#pragma once

// A core byte buffer seen as a read-only data object, without a copy: the
// object holds one more count on the buffer, which lives until the object
// goes. Threads: any, as the buffer is not changed through it.

#include <cstddef>
#include <memory>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace {

class FOCBinaryData {
public:
    using Buffer = FRef<TFBinary<unsigned char>>;

    // A new object over the same buffer; a null pointer or empty reference
    // gives an object of length 0.
    static std::shared_ptr<FOCBinaryData> objectWithRFBinary(const Buffer* buffer);
    explicit FOCBinaryData(const Buffer* buffer);

    size_t length() const;
    // Null when the length is 0.
    const unsigned char* bytes() const;

private:
    Buffer raw_data;
};

}  // namespace FSpace
