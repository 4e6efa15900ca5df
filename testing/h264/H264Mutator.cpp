/*
 * Draws one kind of damage from a seeded mt19937, applies it to a copy of the units and reports
 * which input units it hit. Choices are taken as remainders of the raw engine output, so a seed
 * does not depend on a library's distributions; adding or reordering a draw changes what existing
 * seeds do. The input needs a slice, and for a dropped picture one starting at macroblock 0.
 */
#include "H264Mutator.h"

#include <random>

namespace com::morvane::h264::testkit {

namespace {

// The low five bits are the unit type, so 0x67 gives 7. An empty unit gives -1 and matches no
// type.
int typeOf(const Bytes& u) { return u.empty() ? -1 : u[0] & 0x1f; }
bool isSlice(const Bytes& u) { return typeOf(u) == 1 || typeOf(u) == 5; }
// first_mb_in_slice 0 codes as a single one bit right after the header.
bool startsPicture(const Bytes& u) { return isSlice(u) && u.size() > 1 && (u[1] & 0x80) != 0; }

std::vector<std::size_t> indices(const std::vector<Bytes>& units, bool (*pick)(const Bytes&))
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (pick(units[i]))
            out.push_back(i);
    return out;
}

} // namespace

std::string Mutation::describe() const
{
    // Indexed by kind, so the order must follow the enum.
    static const char* names[] = {"bit flips", "truncation", "dropped slice", "dropped picture", "dropped parameter set"};
    return std::string(names[kind]) + " at units " + std::to_string(firstUnit) + ".." + std::to_string(lastUnit);
}

std::vector<Bytes> mutateStream(const std::vector<Bytes>& units, uint32_t seed, Mutation* what)
{
    std::mt19937 rng(seed);
    // An empty range gives 0 without using up a draw.
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    Mutation m;
    m.kind = static_cast<Mutation::Kind>(rng() % 5);
    std::vector<Bytes> out = units;
    const auto slices = indices(units, isSlice);
    const auto paramSets = indices(units, [](const Bytes& u) { return typeOf(u) == 7 || typeOf(u) == 8; });
    if (m.kind == Mutation::DropParamSet && paramSets.empty())
        m.kind = Mutation::BitFlips;
    switch (m.kind) {
    case Mutation::BitFlips: {
        // Slices mostly; now and then a parameter set.
        const bool ps = !paramSets.empty() && rng() % 8 == 0;
        // Without parameter sets the one-in-eight draw is skipped as well.
        const std::size_t i = ps ? paramSets[below(paramSets.size())] : slices[below(slices.size())];
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips; ++k) {
            const std::size_t bit = below(out[i].size() * 8);
            // Bits count from the top of the NAL header: bit 10 is mask 0x20 in byte 1. The same
            // bit can be drawn twice, which undoes the flip.
            out[i][bit / 8] ^= static_cast<unsigned char>(0x80u >> (bit % 8));
        }
        m.firstUnit = m.lastUnit = i;
        break;
    }
    case Mutation::Truncate: {
        const std::size_t i = slices[below(slices.size())];
        // Keeps 1 to size - 1 bytes, so a 10-byte unit ends up with 1 to 9. A one-byte unit stays
        // whole.
        out[i].resize(1 + below(out[i].size() - 1));
        m.firstUnit = m.lastUnit = i;
        break;
    }
    case Mutation::DropSlice: {
        const std::size_t i = slices[below(slices.size())];
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        m.firstUnit = m.lastUnit = i;
        break;
    }
    case Mutation::DropPicture: {
        const auto starts = indices(units, startsPicture);
        const std::size_t first = starts[below(starts.size())];
        std::size_t last = first;
        // The picture runs until a slice with first macroblock 0 or a unit that is no slice: with
        // starts at 3 and 6 and slices between, units 3 to 5 go.
        while (last + 1 < units.size() && isSlice(units[last + 1]) && !startsPicture(units[last + 1]))
            ++last;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(last + 1));
        m.firstUnit = first;
        m.lastUnit = last;
        break;
    }
    case Mutation::DropParamSet: {
        const std::size_t i = paramSets[below(paramSets.size())];
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        m.firstUnit = m.lastUnit = i;
        break;
    }
    }
    if (what != nullptr)
        *what = m;
    return out;
}

} // namespace com::morvane::h264::testkit
