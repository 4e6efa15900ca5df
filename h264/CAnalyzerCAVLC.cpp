// CAVLC residual block parsing (clause 9.2).

#include "CAnalyzerCAVLC.h"

#include <cstring>

#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CavlcTables.h"
#include "CavlcWalkTables.h"
#include "H264Exception.h"
#include "MacroBlock.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

namespace {

// Reads one code of a short table bit by bit against its bit strings; -1 when none matches.
template <std::size_t N>
int readByStrings(CNALReader& r, const char* const (&codes)[N])
{
    char read[16] = {};
    for (int n = 1; n < 16; ++n) {
        read[n - 1] = r.u(1) ? '1' : '0';
        for (std::size_t i = 0; i < N; ++i)
            if (codes[i] != nullptr && std::strncmp(codes[i], read, static_cast<std::size_t>(n)) == 0
                && codes[i][n] == '\0')
                return static_cast<int>(i);
    }
    return -1;
}

} // namespace

int CAnalyzerCAVLC::decodeRunBefore(uint8_t zerosLeft)
{
    CNALReader& r = *m_reader;
    if (zerosLeft == 0)
        return 0;
    if (zerosLeft <= 5) {
        const int run = readByStrings(r, gcRunBeforeCodes[zerosLeft]);
        if (run < 0)
            throwH264(err::Syntax);
        return run;
    }
    if (zerosLeft == 6) {
        const uint32_t two = r.u(2);
        if (two == 3)
            return 0;
        return TabRunBefore6_[(two << 1) | r.u(1)];
    }
    const uint32_t three = r.u(3);
    int run = 0;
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
    return run > zerosLeft ? zerosLeft : run;
}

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
        const uint8_t symbol = r.readTabMatch16(CoeffToken[static_cast<std::size_t>(nC >> 1)].data());
        totalCoeff = symbol & 0x1F;
        trailingOnes = symbol >> 5;
    } else {
        const uint32_t v = r.u(4);
        const uint32_t t = r.u(2);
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
    // A fixed-length token may name more trailing ones than coefficients.
    if (trailingOnes > totalCoeff)
        trailingOnes = totalCoeff;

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
        if (prefix == 14 && suffixLength == 0)
            suffixSize = 4;
        else if (prefix >= 15)
            suffixSize = prefix - 3;
        int64_t levelCode = (int64_t(prefix < 15 ? prefix : 15) << suffixLength);
        if (suffixSize > 0)
            levelCode += r.u(suffixSize);
        if (prefix >= 15 && suffixLength == 0)
            levelCode += 15;
        if (prefix >= 16)
            levelCode += (int64_t(1) << (prefix - 3)) - 4096;
        if (i == trailingOnes && trailingOnes < 3)
            levelCode += 2;
        const int64_t value = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
        if (value < -32768 || value > 32767)
            throwH264(err::LevelPrefix);
        list.level[i] = static_cast<int16_t>(value);
        if (suffixLength == 0)
            suffixLength = 1;
        const int64_t magnitude = value < 0 ? -value : value;
        if (magnitude > threshold[suffixLength] && suffixLength < 6)
            ++suffixLength;
    }

    int zerosLeft = 0;
    if (static_cast<unsigned>(totalCoeff) < maxNumCoeff) {
        if (nC < 0) {
            zerosLeft = readByStrings(r, gcTotalZerosChromaDCCodes[totalCoeff]);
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
    list.run[totalCoeff - 1] = static_cast<uint8_t>(zerosLeft);
}

namespace {
// Positions of the list's levels, last coefficient first (clause 7.4.5.3.2).
template <class Place>
void placeLevels(int totalCoeff, const int16_t* level, const uint8_t* run, unsigned limit, Place place)
{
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
    readList(-1, 4, list);
    int16_t* dc = m_mb->chromaDC[iCbCr & 1];
    placeLevels(list.totalCoeff, list.level, list.run, 4, [&](int pos, int16_t v) { dc[pos] = v; });
    return list.totalCoeff;
}

} // namespace com::morvane::h264
