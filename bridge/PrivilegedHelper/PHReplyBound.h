// A helper's replies must fit the frame a client reads (a body of at most
// PHMaxBodyLength bytes): the free texts of a reply are cut until it does.
#pragma once
#include <string>

#include "PHProtocolHandler.h"

namespace FSpace {

// The reply with invalid UTF-8 in its texts replaced (a body that no JSON
// writer could send otherwise), and, while its body is too long, the
// longest of "ErrorDetails", "Details", "info" and Response/result/taskOutput
// cut at a character boundary and ended with "…". Each text cut is logged
// whole first. A reply whose other members alone are too long stays as it is.
PHMessage PHBoundReply(const PHMessage& reply);

// The longest prefix of text within length bytes that ends on a UTF-8
// character boundary.
std::string PHCutUtf8(const std::string& text, size_t length);

}  // namespace FSpace
