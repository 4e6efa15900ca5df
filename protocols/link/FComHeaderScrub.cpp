#include "FComHeaderScrub.h"

#include <cstring>
#include <string_view>

namespace FSpace {

namespace {

constexpr std::string_view secretNames[] = {"pwd",
                                            "strPassword",
                                            "strNewPassword",
                                            "strSessionPassword",
                                            "strLogonPassword",
                                            "strAuthorizationPIN"};

bool isSecret(std::string_view name) noexcept
{
    for (std::string_view secret : secretNames) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

// One piece of markup starting at a '<'. As in the system's XML reader, a
// tag runs to the next '>' and nothing (comments, character data) is
// special. A '<' that meets another '<' before any '>' starts no tag: the
// scan goes on from the second one, so a secret's start tag is found
// wherever it stands, even behind broken markup.
struct Markup {
    enum Kind { Element, Other } kind = Other;
    bool closing = false;
    bool selfClosing = false;
    std::string_view name;
    size_t end = 0;  // one past the last byte; npos when the text ends first
};

Markup readMarkup(std::string_view text, size_t at)
{
    Markup markup;
    const size_t stop = text.find_first_of("<>", at + 1);
    if (stop == std::string_view::npos) {
        markup.end = stop;
        return markup;
    }
    if (text[stop] == '<') {
        markup.end = stop;
        return markup;
    }
    markup.kind = Markup::Element;
    markup.end = stop + 1;
    size_t nameStart = at + 1;
    if (text[nameStart] == '/') {
        markup.closing = true;
        ++nameStart;
    }
    size_t nameEnd = nameStart;
    while (nameEnd < stop && !std::strchr(" \t\r\n/", text[nameEnd])) {
        ++nameEnd;
    }
    markup.name = text.substr(nameStart, nameEnd - nameStart);
    markup.selfClosing = !markup.closing && text[stop - 1] == '/';
    return markup;
}

// Skips the content of the element whose start tag ends at from; returns
// where its end tag starts, or npos when the text ends first.
size_t skipContent(std::string_view text, size_t from)
{
    long depth = 1;
    size_t at = from;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const Markup markup = readMarkup(text, at);
        if (markup.end == std::string_view::npos) {
            return std::string_view::npos;
        }
        if (markup.kind == Markup::Element) {
            if (markup.closing) {
                if (--depth == 0) {
                    return at;
                }
            } else if (!markup.selfClosing) {
                ++depth;
            }
        }
        at = markup.end;
    }
    return std::string_view::npos;
}

}  // namespace

FMStr<char> FComScrubHeader(const char* data, long length)
{
    FMStr<char> out;
    if (!data || length <= 0) {
        return out;
    }
    const std::string_view text(data, static_cast<size_t>(length));
    size_t copied = 0;
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const Markup markup = readMarkup(text, at);
        if (markup.end == std::string_view::npos) {
            break;
        }
        if (markup.kind == Markup::Element && !markup.closing && !markup.selfClosing && isSecret(markup.name)) {
            out.append(data + copied, static_cast<long>(markup.end - copied));
            const size_t endTag = skipContent(text, markup.end);
            if (endTag == std::string_view::npos) {
                return out;
            }
            copied = at = endTag;
            continue;
        }
        at = markup.end;
    }
    out.append(data + copied, static_cast<long>(text.size() - copied));
    return out;
}

FMStr<char> FComScrubHeader(const char* text) { return FComScrubHeader(text, text ? static_cast<long>(std::strlen(text)) : 0); }

}  // namespace FSpace
