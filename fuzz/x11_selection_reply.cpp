// The clipboard read of another X client's selection, as the reader takes
// it: the TARGETS answer, the targets chosen from it, and each answer read
// from our window's property in requests of a few units (INCR ones in
// pieces, some notices finding the property gone). A stand-in for the X
// server answers the requests as XGetWindowProperty would from what the
// owner wrote. Besides staying within the input: every read gives exactly
// what was written or is refused for the limit, nothing joined passes the
// limit, the targets chosen are offered ones, each once, and a run of
// notices that find no piece ends the answer.
// Layout: limit byte (x 8), units byte, then answers: type byte, format
// byte, length byte, items; an INCR answer is followed by pieces (a byte
// below 32 is a notice of a piece already read, else a piece as an answer).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FClipboardContainer.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::Reader;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

constexpr unsigned long AtomType = 4, Incr = 100, Utf8 = 101, Rtf = 102, Html = 103, Other = 104;

// A property as the server keeps it: items of 8, 16 or 32 bits.
struct Property {
    unsigned long type = 0;
    int format = 8;
    std::vector<uint32_t> items;

    size_t bytes() const { return items.size() * static_cast<size_t>(format / 8); }
    // The items as Xlib hands them over: chars, shorts or longs.
    std::string expanded(size_t first, size_t count) const
    {
        std::string out;
        for (size_t i = first; i < first + count; ++i) {
            if (format == 8) {
                out.push_back(static_cast<char>(items[i]));
            } else if (format == 16) {
                const short value = static_cast<short>(items[i]);
                out.append(reinterpret_cast<const char*>(&value), sizeof value);
            } else {
                const long value = static_cast<int32_t>(items[i]);
                out.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        }
        return out;
    }
};

Property written(Reader& in)
{
    static const unsigned long types[] = {AtomType, Incr, Utf8, Rtf, Html, Other};
    static const int formats[] = {8, 16, 32};
    Property p;
    p.type = types[in.byte() % 6];
    p.format = formats[in.byte() % 3];
    const size_t count = in.byte();
    for (size_t i = 0; i < count && in.left() > 0; ++i) {
        uint32_t value = 0;
        for (int b = 0; b < p.format / 8; ++b) {
            value = value << 8 | in.byte();
        }
        p.items.push_back(value);
    }
    return p;
}

// Reads the property as the reader does; none when the limit refused it or
// the server would have answered with an error (the read stops there).
std::optional<std::string> readAll(std::optional<Property>& property, size_t limit, long units,
                                   unsigned long* type)
{
    FClipboardPropertyRead reading(limit, units);
    for (int requests = 0;; ++requests) {
        check(requests <= 1 << 16);  // each request moves on
        if (!property) {
            *type = 0;
            check(reading.add(0, 0, 0, nullptr) == FClipboardPropertyRead::Step::Done);
            return reading.take();
        }
        const size_t unit = static_cast<size_t>(property->format / 8);
        const size_t total = property->bytes();
        const size_t start = static_cast<size_t>(reading.offset()) * 4;
        if (start > total) {
            return std::nullopt;  // BadValue
        }
        const size_t length = std::min(total - start, static_cast<size_t>(units) * 4);
        const size_t count = length / unit;
        const size_t after = total - start - length;
        const std::string items = property->expanded(start / unit, count);
        *type = property->type;
        const FClipboardPropertyRead::Step step = reading.add(
            property->format, count, after, count ? reinterpret_cast<const unsigned char*>(items.data()) : nullptr);
        if (after == 0) {
            property.reset();  // the read that reaches the end deletes it
        }
        if (step == FClipboardPropertyRead::Step::OverLimit) {
            return std::nullopt;
        }
        if (step == FClipboardPropertyRead::Step::Done) {
            return reading.take();
        }
    }
}

// What the read must give: the whole property as Xlib expands it.
std::optional<std::string> expected(const Property& p, size_t limit)
{
    const std::string all = p.expanded(0, p.items.size());
    if (all.size() > limit) {
        return std::nullopt;
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const size_t limit = in.byte() * 8u;
    const long units = 1 + in.byte() % 16;

    // The TARGETS answer.
    const Property offeredAnswer = written(in);
    std::optional<Property> property = offeredAnswer;
    unsigned long type = 0;
    const std::optional<std::string> targets = readAll(property, limit, units, &type);
    const std::optional<std::string> want = expected(offeredAnswer, limit);
    check(targets.has_value() == want.has_value());
    if (!targets) {
        return 0;
    }
    check(*targets == *want && targets->size() <= limit);
    if (type != AtomType) {
        return 0;
    }
    const std::vector<unsigned long> offered = clipboardTargetList(*targets);
    check(offered.size() == (offeredAnswer.format == 32 ? offeredAnswer.items.size() : targets->size() / sizeof(long)));
    // The owner's atoms, with the three known ones mapped onto small values
    // so that the input can name them.
    std::vector<unsigned long> named;
    for (const unsigned long atom : offered) {
        named.push_back(100 + atom % 8);
    }
    const std::vector<unsigned long> chosen = clipboardWantedTargets(named, Utf8, Rtf, Html);
    std::set<unsigned long> once;
    for (const unsigned long target : chosen) {
        check(target == Utf8 || target == Rtf || target == Html);
        check(once.insert(target).second);
        check(std::find(named.begin(), named.end(), target) != named.end());
    }

    // Each chosen target's answer, read as the clipboard reads it.
    for (size_t t = 0; t < chosen.size() && in.left() > 0; ++t) {
        const Property answer = written(in);
        property = answer;
        const std::optional<std::string> value = readAll(property, limit, units, &type);
        const std::optional<std::string> whole = expected(answer, limit);
        check(value.has_value() == whole.has_value());
        if (!value) {
            continue;
        }
        check(*value == *whole);
        if (type != Incr) {
            if (chosen[t] == Utf8) {
                const FClipboardPart part = clipboardTextPart(*value);
                check(part.body.size() == part.size);
            }
            continue;
        }
        FClipboardPieces pieces(limit);
        int emptyRun = 0;  // notices in a row that found no piece
        for (int piece = 0; in.left() > 0; ++piece) {
            check(piece <= static_cast<int>(size));
            std::optional<Property> next;
            if (in.byte() >= 32) {
                next = written(in);
            }
            const std::optional<Property> wrote = next;
            const std::optional<std::string> chunk = readAll(next, pieces.room(), units, &type);
            if (!chunk || !pieces.add(*chunk)) {
                check(!chunk || pieces.overLimit());
                break;
            }
            check(pieces.size() <= limit);
            if (wrote) {
                check(*chunk == wrote->expanded(0, wrote->items.size()));
            }
            if (type == 0) {
                check(chunk->empty() && !wrote);
                const bool more = pieces.emptyNotice();
                ++emptyRun;
                check(more == (emptyRun <= FClipboardPieces::MaxEmptyNotices));
                if (!more) {
                    break;
                }
                continue;
            }
            if (!chunk->empty()) {
                emptyRun = 0;
            }
            if (chunk->empty()) {
                break;
            }
        }
    }
    return 0;
}
