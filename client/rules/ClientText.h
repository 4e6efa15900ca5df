// Small geometry and text helpers shared by the client's windows.
#pragma once
#include "SideBarLayout.h"

#include <cstdint>
#include <optional>
#include <string>

namespace FSpace::Client {

// Converts between bottom-up and top-down coordinates inside a space of
// `height`: y becomes height - (y + rect.height).
SbRect flipRectYAxis(double height, const SbRect& rect);

// Escapes text for Qt's rich text: &, <, >, and both quote characters.
std::string htmlEscaped(const std::string& text);

// Rich text of `text` as a link to `url`, blue and underlined; the plain
// (escaped) text without a URL; "" without a text.
std::string hyperlinkFromString(const std::optional<std::string>& text,
                                const std::optional<std::string>& url);

// A byte count as "n B" up to 1023 (negative counts included), else whole
// KB, MB or GB with one tenths digit cut, never rounded: 1048575 is
// "1023.9 KB".
std::string stringWithFileSize(int32_t bytes);

}  // namespace FSpace::Client
