// Small geometry and text helpers shared by the client's windows.
#pragma once
#include <optional>
#include <string>

namespace FSpace::Client {

struct ClientRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ClientRect&) const = default;
};

// Converts between bottom-up and top-down coordinates inside a space of
// `height`: y becomes height - (y + rect.height).
ClientRect flipRectYAxis(double height, const ClientRect& rect);

// Escapes text for Qt's rich text: &, <, >, and both quote characters.
std::string htmlEscaped(const std::string& text);

// Rich text of `text` as a link to `url`, blue and underlined; the plain
// (escaped) text without a URL; "" without a text.
std::string hyperlinkFromString(const std::optional<std::string>& text,
                                const std::optional<std::string>& url);

}  // namespace FSpace::Client
