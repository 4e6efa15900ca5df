// CAVLC residual block parsing (clause 9.2).

#include "CAnalyzerCAVLC.h"

#include <array>
#include <cstring>
#include <utility>

#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "CbpTable.h"
#include "CavlcTables.h"
#include "CavlcWalkTables.h"
#include "H264Exception.h"
#include "MacroBlock.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

namespace {

// A short code table (codes of at most kShortBits bits) as symbols by length and value,
// so that a code is found by one look-up per bit read.
constexpr int kShortBits = 3;
// The length is part of the index because "0" and "00" have the same value but are different
// codes. An entry of -1 means no code of that length and value.
struct ShortCodes {
    int8_t symbol[kShortBits + 1][1 << kShortBits];
};

template <std::size_t N>
constexpr ShortCodes shortCodes(const char* const (&codes)[N])
{
    ShortCodes t{};
    for (auto& row : t.symbol)
        for (int8_t& v : row)
            v = -1;
    // A code's position in the input array is its symbol, so null entries keep the numbering
    // intact. "01" at position 3 sets symbol[2][1] to 3.
    for (std::size_t i = 0; i < N; ++i) {
        const char* c = codes[i];
        if (c == nullptr)
            continue;
        int n = 0;
        int value = 0;
        for (; c[n] != '\0'; ++n)
            value = 2 * value + (c[n] == '1' ? 1 : 0);
        if (n == 0 || n > kShortBits)
            throw "code longer than the short table holds";  // fails the constant evaluation
        t.symbol[n][value] = static_cast<int8_t>(i);
    }
    return t;
}

// Builds one table for each listed row, in order from row 0, so the result can be indexed by
// zerosLeft or TotalCoeff without an offset.
template <std::size_t Rows, std::size_t N, std::size_t... I>
constexpr std::array<ShortCodes, sizeof...(I)> shortTables(const char* const (&codes)[Rows][N], std::index_sequence<I...>)
{
    return {shortCodes(codes[I])...};
}

// run_before for zerosLeft 1..5 and total_zeros of chroma DC (4:2:0) for TotalCoeff 1..3;
// row 0 of each is empty.
constexpr auto kRunBefore = shortTables(gcRunBeforeCodes, std::make_index_sequence<6>{});
constexpr auto kTotalZerosChromaDC = shortTables(gcTotalZerosChromaDCCodes, std::make_index_sequence<4>{});

// Reads one code of a short table bit by bit; -1 when none matches.
int readShort(CNALReader& r, const ShortCodes& t)
{
    // No code is the beginning of another, so the first match is the whole code and no bit past it
    // is consumed. An unmatched pattern has used up three bits.
    int value = 0;
    for (int n = 1; n <= kShortBits; ++n) {
        value = 2 * value + static_cast<int>(r.u(1));
        const int symbol = t.symbol[n][value];
        if (symbol >= 0)
            return symbol;
    }
    return -1;
}

} // namespace

// Returns how many zeros precede a coefficient, given how many are still to be placed. The code
// depends on zerosLeft: short tables up to 5, a mixed two- or three-bit code at 6, and one common
// code from 7 upwards.
int CAnalyzerCAVLC::decodeRunBefore(uint8_t zerosLeft)
{
    CNALReader& r = *m_reader;
    if (zerosLeft == 0)
        return 0;
    if (zerosLeft <= 5) {
        const int run = readShort(r, kRunBefore[zerosLeft]);
        if (run < 0)
            throwH264(err::Syntax);
        return run;
    }
    if (zerosLeft == 6) {
        const uint32_t two = r.u(2);
        if (two == 3)
            return 0;
        // Bits 11 are complete after two; the others need a third, so the index stays within 0 to
        // 5.
        return TabRunBefore6_[(two << 1) | r.u(1)];
    }
    const uint32_t three = r.u(3);
    int run = 0;
    // Three bits cover runs 0 to 6, as 111 gives 0 and 001 gives 6. After 000, the zeros before
    // the next one count on from 7: 0001 is 7 and 00001 is 8.
    if (three != 0) {
        run = 7 - static_cast<int>(three);
    } else {
        run = 15;  // eight zeros after 000
        for (int k = 0; k < 8; ++k) {
            if (r.u(1)) {
                run = 7 + k;
                break;
            }
        }
    }
    // Capping the run keeps readList's remaining zero count from going negative on this path.
    return run > zerosLeft ? zerosLeft : run;
}

// Reads the parts in stream order: token, signs of the trailing ones, other levels, total zeros,
// runs. Each part decides how the next is read. Levels and runs are stored from the highest
// frequency down, and placeLevels turns them into positions. For an empty block only totalCoeff is
// set.
void CAnalyzerCAVLC::readList(int nC, unsigned maxNumCoeff, SList& list)
{
    CNALReader& r = *m_reader;
    int totalCoeff = 0;
    int trailingOnes = 0;
    if (nC < 0) {
        const uint8_t symbol = r.readTabMatch8(CoeffToken_ChromaDC.data());
        totalCoeff = symbol & 0x0F;
        trailingOnes = symbol >> 4;
    } else if (nC < 8) {
        // The symbol packs both counts, with five low bits because a block can have 16
        // coefficients: 0x65 means 5 coefficients and 3 trailing ones.
        const uint8_t symbol = r.readTabMatch16(CoeffToken[static_cast<std::size_t>(nC >> 1)].data());
        totalCoeff = symbol & 0x1F;
        trailingOnes = symbol >> 5;
    } else {
        const uint32_t v = r.u(4);
        const uint32_t t = r.u(2);
        // The fixed six-bit code stores the count less one, so v = 4, t = 2 means 5 coefficients
        // with 2 trailing ones. The pair 0, 3 is set aside for an empty block.
        if (v == 0 && t == 3) {
            totalCoeff = 0;
        } else {
            totalCoeff = static_cast<int>(v) + 1;
            trailingOnes = static_cast<int>(t);
        }
    }
    list.totalCoeff = totalCoeff;
    if (totalCoeff == 0)
        return;
    // A fixed-length token may name more trailing ones than coefficients; the sign bits
    // are read all the same, and only the first TotalCoeff levels are placed.

    for (int i = 0; i < trailingOnes; ++i)
        list.level[i] = r.u(1) ? -1 : 1;
    int suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
    for (int i = trailingOnes; i < totalCoeff; ++i) {
        int prefix = 0;
        while (r.u(1) == 0) {
            if (++prefix > kMaxLevelPrefix)
                throwH264(err::LevelPrefix);
        }
        int suffixSize = suffixLength;
        // Two escapes widen the suffix: prefix 14 takes 4 bits while suffixLength is 0, and
        // prefixes from 15 on take prefix - 3, so 15 takes 12 bits.
        if (prefix == 14 && suffixLength == 0)
            suffixSize = 4;
        else if (prefix >= 15)
            suffixSize = prefix - 3;
        int64_t levelCode = (int64_t(prefix < 15 ? prefix : 15) << suffixLength);
        if (suffixSize > 0)
            levelCode += r.u(suffixSize);
        if (prefix >= 15 && suffixLength == 0)
            levelCode += 15;
        // Each prefix beyond 15 starts where the shorter one's range ended: 16 adds 8192 - 4096 =
        // 4096, just past the 12-bit suffix of prefix 15.
        if (prefix >= 16)
            levelCode += (int64_t(1) << (prefix - 3)) - 4096;
        // With fewer than three trailing ones the next level cannot be 1 or -1, as it would have
        // been counted among them. The code therefore starts two steps later: prefix 2 without a
        // suffix gives levelCode 4 and level 3.
        if (i == trailingOnes && trailingOnes < 3)
            levelCode += 2;
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 become 1, -1, 2, -2.
        const int64_t value = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
        if (value < -32768 || value > 32767)
            throwH264(err::LevelPrefix);
        list.level[i] = static_cast<int16_t>(value);
        // The first level lifts the length to 1 before the threshold test, so a large first level
        // can take it from 0 to 2 in one pass.
        if (suffixLength == 0)
            suffixLength = 1;
        const int64_t magnitude = value < 0 ? -value : value;
        if (magnitude > threshold[suffixLength] && suffixLength < 6)
            ++suffixLength;
    }

    int zerosLeft = 0;
    // A full block has no room for zeros, so no total is coded. The test also keeps the table
    // index in range, as the chroma DC count is then 1 to 3.
    if (static_cast<unsigned>(totalCoeff) < maxNumCoeff) {
        if (nC < 0) {
            zerosLeft = readShort(r, kTotalZerosChromaDC[static_cast<std::size_t>(totalCoeff)]);
            if (zerosLeft < 0)
                throwH264(err::Syntax);
        } else {
            zerosLeft = r.readTabMatch8(TotalZeros[static_cast<std::size_t>(totalCoeff - 1)].data());
        }
    }
    for (int i = 0; i < totalCoeff - 1; ++i) {
        const int run = zerosLeft > 0 ? decodeRunBefore(static_cast<uint8_t>(zerosLeft)) : 0;
        list.run[i] = static_cast<uint8_t>(run);
        zerosLeft -= run;
    }
    // The lowest coefficient has no coded run; the zeros not yet used must all lie before it.
    list.run[totalCoeff - 1] = static_cast<uint8_t>(zerosLeft);
}

namespace {
// Positions of the list's levels, last coefficient first (clause 7.4.5.3.2).
template <class Place>
void placeLevels(int totalCoeff, const int16_t* level, const uint8_t* run, unsigned limit, Place place)
{
    // Starts before position 0 and walks from the lowest coefficient up. Runs 1, 0, 2 place the
    // levels at 2, 3 and 5, the last of them being level[0]. The limit is tested before place, so
    // a bad run cannot write outside the scan.
    int pos = -1;
    for (int i = totalCoeff - 1; i >= 0; --i) {
        pos += run[i] + 1;
        if (static_cast<unsigned>(pos) >= limit)
            throwH264(err::Syntax);
        place(pos, level[i]);
    }
}
} // namespace

int CAnalyzerCAVLC::readResidualBlock(int16_t* coeff, int x, int y, unsigned maxNumCoeff, const uint8_t* scan)
{
    int nC = 0;
    // Away from the left and top edges both neighbours are in this macroblock, so their counts
    // must have been stored already. The average rounds up: counts 3 and 4 give 4. Edge blocks
    // leave the choice to the map.
    if (x > 0 && y > 0) {
        const uint8_t* tc = m_mb->histCur->totalCoeff;
        nC = (tc[4 * y + x - 1] + tc[4 * (y - 1) + x] + 1) >> 1;
    } else {
        nC = m_map->getLumaHistoryCoeffNum(x, y);
    }
    SList list;
    readList(nC, maxNumCoeff, list);
    int16_t* origin = coeff + 64 * y + 4 * x;
    // A 15-coefficient list whose last level lands one past its end takes the DC slot.
    placeLevels(list.totalCoeff, list.level, list.run, 16,
                [&](int pos, int16_t v) { origin[scan[pos]] = v; });
    return list.totalCoeff;
}

int CAnalyzerCAVLC::readResidualBlock8x8(int16_t* block8x8, int x, int y)
{
    SList list;
    readList(m_map->getLumaHistoryCoeffNum(x, y), 16, list);
    // The 64 coefficients are dealt out over four lists in turn, so position 5 of list 2 is scan
    // position 4 * 5 + 2 = 22.
    const int i = (x & 1) + 2 * (y & 1);
    placeLevels(list.totalCoeff, list.level, list.run, 16,
                [&](int pos, int16_t v) { block8x8[scan8_s8[4 * pos + i]] = v; });
    return list.totalCoeff;
}

int CAnalyzerCAVLC::readResidualBlock_Chroma(int16_t* coeff, unsigned nC)
{
    SList list;
    readList(static_cast<int>(nC), 15, list);
    placeLevels(list.totalCoeff, list.level, list.run, 16,
                [&](int pos, int16_t v) { coeff[scantable_4x4_Chroma_ACResidual[pos]] = v; });
    return list.totalCoeff;
}

int CAnalyzerCAVLC::readResidualBlock_ChromaDC(int iCbCr)
{
    SList list;
    // The negative nC selects the chroma DC token and total-zeros tables in readList.
    readList(-1, 4, list);
    int16_t* dc = m_mb->chromaDC[iCbCr & 1];
    placeLevels(list.totalCoeff, list.level, list.run, 4, [&](int pos, int16_t v) { dc[pos] = v; });
    return list.totalCoeff;
}

void CAnalyzerCAVLC::decodeMBType()
{
    const uint32_t code = m_reader->ue();
    int type = 0;
    switch (m_center->slice_type) {
    case 0:  // P
        if (code >= 31)
            throwH264(err::MbType);
        // Codes past the slice's own types continue with the intra types: in a P slice 7 means
        // intra type 2, in a B slice the intra types begin at 23.
        type = code < 5 ? static_cast<int>(code) + mbtype::P_First : static_cast<int>(code) - 5;
        break;
    case 1:  // B
        if (code >= 49)
            throwH264(err::MbType);
        type = code < 23 ? static_cast<int>(code) + mbtype::B_Direct_16x16 : static_cast<int>(code) - 23;
        break;
    case 2:  // I
        if (code >= 26)
            throwH264(err::MbType);
        type = static_cast<int>(code);
        break;
    default:
        throwH264(err::MbTypeSlice);
    }
    m_mb->histCur->mbType = type;
}

int CAnalyzerCAVLC::decodeSubMBType() { return static_cast<int>(m_reader->ue()); }

bool CAnalyzerCAVLC::decodeTransformSize8x8Flag() { return m_reader->u1(); }

int CAnalyzerCAVLC::decodeRefIdxLx(int list, int, int)
{
    const int active = list == 0 ? m_center->num_ref_idx_l0_active : m_center->num_ref_idx_l1_active;
    // With two references a single inverted bit is enough: 1 means index 0 and 0 means index 1.
    if (active == 2)
        return m_reader->u1() ? 0 : 1;
    return static_cast<int>(m_reader->ue() & 63);
}

pair16_t CAnalyzerCAVLC::decodeMVd(int, int, int)
{
    pair16_t d;
    // Each component keeps its low 16 bits.
    d.x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(m_reader->se())));
    d.y = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(m_reader->se())));
    return d;
}

int CAnalyzerCAVLC::decodeCBP(bool intraNxN)
{
    const uint32_t code = m_reader->ue();
    if (code >= 48)
        throwH264(err::CodedBlockPattern);
    // The same code maps to different patterns for I_NxN, column 0, and for the other types,
    // column 1.
    return gcTable_CBPa[code][intraNxN ? 0 : 1];
}

int CAnalyzerCAVLC::decodeIntraChromaPredMode()
{
    const uint32_t mode = m_reader->ue();
    if (mode >= 4)
        throwH264(err::IntraChromaPredMode);
    return static_cast<int>(mode);
}

int CAnalyzerCAVLC::decodeRemIntra4x4PredMode() { return static_cast<int>(m_reader->u(3)); }

bool CAnalyzerCAVLC::decodePrevIntra4x4ModeFlag() { return m_reader->u1(); }

void CAnalyzerCAVLC::readResidual()
{
    SMBHistory* cur = m_mb->histCur;
    // The standard's range; outside it the QP arithmetic would leave 0..51.
    const int32_t delta = m_reader->se();
    if (delta < -26 || delta > 25)
        throwH264(err::Syntax);
    cur->mbQpDelta = delta;
    if (delta != 0) {
        // One added 52 is enough given the range check: QP 0 with delta -26 gives 26, and QP 50
        // with delta 5 gives 3.
        const int qp = (m_qp + delta + 52) % 52;
        m_mb->setMBQP_Dec(qp, *m_center);
        m_qp = qp;
    }

    const bool intra16 = (cur->mbFlags & mbflag::Intra16x16) != 0;
    if (intra16) {
        const int t = cur->mbType;
        // Type 5 gives chroma (4 >> 2) % 3 = 1 and luma 0, a pattern of 16.
        const uint32_t chroma = static_cast<uint32_t>(((t - 1) >> 2) % 3);
        const uint32_t luma = t >= 13 ? 15u : 0u;
        cur->codedBlockPattern = luma | (chroma << 4);
        std::memset(m_mb->lumaDC, 0, sizeof m_mb->lumaDC);
        // The DC count goes to lumaDCCount and not to totalCoeff, whose entry 0 belongs to the AC
        // levels of the first block.
        const int dc = readResidualBlock(m_mb->lumaDC, 0, 0, 16, scantable_4x4_LumaDC);
        m_mb->lumaDCCount = static_cast<uint8_t>(dc);
        if (luma != 0 || dc != 0)
            std::memset(m_mb->lumaCoeff, 0, sizeof m_mb->lumaCoeff);
    } else if ((cur->codedBlockPattern & 15) != 0) {
        std::memset(m_mb->lumaCoeff, 0, sizeof m_mb->lumaCoeff);
    }

    const uint32_t lumaPattern = cur->codedBlockPattern & 15;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (((lumaPattern >> b8) & 1) == 0)
            continue;
        const int x0 = 2 * (b8 & 1);
        const int y0 = 2 * (b8 >> 1);
        // Cleared once ahead of the four lists, because each fills only its own quarter of the
        // positions.
        if (cur->transform8x8)
            std::memset(m_mb->luma8x8Coeff[b8], 0, sizeof m_mb->luma8x8Coeff[b8]);
        for (int k = 0; k < 4; ++k) {
            const int x = x0 + (k & 1);
            const int y = y0 + (k >> 1);
            int n = 0;
            if (cur->transform8x8)
                n = readResidualBlock8x8(m_mb->luma8x8Coeff[b8], x, y);
            else if (intra16)
                n = readResidualBlock(&m_mb->lumaCoeff[0][0], x, y, 15, scantable_4x4_Luma_ACResidual);
            else
                n = readResidualBlock(&m_mb->lumaCoeff[0][0], x, y, 16, scantable_4x4_Luma_Residual);
            // Stored at once, since readResidualBlock uses it to choose the table for the blocks
            // to the right and below.
            cur->totalCoeff[4 * y + x] = static_cast<uint8_t>(n);
        }
    }

    const uint32_t chromaPattern = cur->chromaPattern();
    if (chromaPattern != 0) {
        std::memset(m_mb->chromaDC, 0, sizeof m_mb->chromaDC);
        std::memset(m_mb->chromaCoeff, 0, sizeof m_mb->chromaCoeff);
        // The DC lists of both planes precede the first AC list in the stream, so these reads
        // cannot move into the plane loop below.
        m_mb->cbDCCount = static_cast<uint8_t>(readResidualBlock_ChromaDC(0));
        m_mb->crDCCount = static_cast<uint8_t>(readResidualBlock_ChromaDC(1));
    }
    if (chromaPattern == 2) {
        for (unsigned plane = 0; plane < 2; ++plane) {
            int16_t* base = plane == 0 ? m_mb->cbCoeff : m_mb->crCoeff;
            for (int k = 0; k < 4; ++k) {
                const int x = k & 1;
                const int y = k >> 1;
                const unsigned nC = static_cast<unsigned>(m_map->getChromaHistoryCoeffNum(plane, x != 0, y != 0));
                const int n = readResidualBlock_Chroma(base + 64 * y + 4 * x, nC);
                cur->chromaTotalCoeff[4 * plane + 2 * y + x] = static_cast<uint8_t>(n);
            }
        }
    }
}

} // namespace com::morvane::h264
