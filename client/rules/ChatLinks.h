// The links in a chat text that become clickable: http, https and mailto
// only, so that a peer's "file:" or "javascript:" text stays text. Links
// are ASCII; their ranges are byte ranges of the UTF-8 text, always inside
// it and never overlapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace FSpace::Client {

struct ChatLink {
    size_t begin = 0;
    size_t length = 0;
    bool operator==(const ChatLink&) const = default;
};

std::vector<ChatLink> chatLinks(std::string_view text);

// True for the schemes a chat link may open.
bool isChatLinkScheme(std::string_view url);

}  // namespace FSpace::Client
