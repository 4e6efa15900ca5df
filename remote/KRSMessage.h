#pragma once

// The byte form of the service pipe's messages: one XML element each, in
// 8-bit text, with no framing of its own. The writer builds the two element
// forms; the cutter finds whole elements in the bytes of one connection; the
// reader takes a whole element apart.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

// A decimal attribute as every reader of the link takes it: an optional
// leading '-', then digits up to the first other character, summed with a
// 32-bit wrap; no digit gives 0. The sign applies after the wrap, so the
// result is the unsigned sum negated modulo 2^32.
uint32_t KRSReadNumber(const char* text, long length);

// Insertion-ordered attributes keyed by the name constants (by pointer).
using KRSAttributes = FMap<const char*, const char*>;

// '<' name, RequestData when requestId is not 0, " />".
void KRSWriteBodiless(FMStr<char>& out, const char* tag, uint32_t requestId);
// '<' name, every attribute with a non-empty value in order, '>' and the
// close tag at once.
void KRSWriteOpenClose(FMStr<char>& out, const char* tag, const KRSAttributes& attributes);

// Cuts whole elements out of the bytes of one connection, in order: a
// bodiless element, or an open tag through its close tag (quoted values may
// hold '<' and '>'). Bytes before a '<' are skipped, and so is a stray close
// tag; a '<' inside a tag, outside quotes, starts the tag afresh. A partial
// element waits for the next bytes; once MaxPending bytes hold no whole
// element they are dropped, which is logged once.
class KRSElementCutter {
public:
    static constexpr long MaxPending = 64 * 1024;

    using Handler = std::function<void(const char* element, long length)>;

    // Calls handler for each element completed by these bytes.
    void append(const unsigned char* data, long length, const Handler& handler);
    // Bytes held while an element is incomplete.
    long pending() const { return static_cast<long>(m_buffer.size()); }
    // Times bytes were dropped for the bound.
    long drops() const { return m_drops; }

private:
    void reset();
    void dropHeld();

    std::string m_buffer;
    // The scan's place in m_buffer and its state there, so a byte is
    // looked at once however the element is split.
    size_t m_scanned = 0;
    bool m_inTag = false;
    char m_quote = 0;
    size_t m_tagStart = 0;
    long m_depth = 0;
    long m_drops = 0;
};

// One element taken apart: its name, its attributes (values decoded) and
// the same of its direct child elements.
struct KRSElement {
    // Which value of a repeated attribute name counts: the pipe's clients
    // take the first; the service takes the last, in the first one's place,
    // as its XML reader keeps attributes.
    enum class Repeated { First, Last };

    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<KRSElement> children;

    // The decoded value; empty when missing.
    const std::string& attribute(const char* attributeName) const;
    bool has(const char* attributeName) const;
    uint32_t number(const char* attributeName) const;

    // Loads one whole element as the XML reader does; false (and the
    // element cleared) when no element can be read.
    bool load(const char* text, long length, Repeated repeated = Repeated::First);
};

}  // namespace FSpace
