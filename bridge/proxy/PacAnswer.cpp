/*
 * Turns the text a PAC script returned into a host and port. The input is cut down in steps, first
 * to the entry before the first semicolon, then to its leading word, then to the address behind
 * it. All of these steps work on views into the caller's text, and bytes are copied just once,
 * when the host is stored.
 */
#include "PacAnswer.h"

namespace Tal {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool sameWord(std::string_view word, std::string_view upper)
{
    if (word.size() != upper.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 'a' + 'A') : word[i];
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

// "1" to "65535" and nothing else.
unsigned short portOf(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        return 0;
    }
    // At most five digits get here, so value cannot exceed 99999 and the range check below sees
    // the true number.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

}  // namespace

bool readPacAnswer(std::string_view answer, PacProxy& proxy)
{
    // Reset first, so a false return leaves an empty host and port 0.
    proxy = PacProxy();
    std::string_view entry = trimmed(answer.substr(0, answer.find(';')));
    size_t wordEnd = 0;
    while (wordEnd < entry.size() && !isBlank(entry[wordEnd])) {
        ++wordEnd;
    }
    const std::string_view word = entry.substr(0, wordEnd);
    if (!sameWord(word, "PROXY") && !sameWord(word, "HTTP") && !sameWord(word, "HTTPS")) {
        return false;
    }
    const std::string_view address = trimmed(entry.substr(wordEnd));
    if (address.empty() || address.find_first_of(" \t\r\n") != std::string_view::npos) {
        return false;
    }
    std::string_view host = address;
    std::string_view port;
    if (address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // The brackets stay in the host: "[::1]:8080" gives "[::1]" and "8080", and "[::1]" alone
        // leaves port empty.
        host = address.substr(0, close + 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':') {
                return false;
            }
            port = address.substr(close + 2);
        }
    } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || host == "[]") {
        return false;
    }
    proxy.host.assign(host);
    // A bad port does not reject the entry: "proxy:99999" is accepted with port 0.
    proxy.port = portOf(port);
    return true;
}

}  // namespace Tal
