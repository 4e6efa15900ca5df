#pragma once

// The CABAC context store of one slice: 298 context variables in a fixed slot
// layout shared by the CABAC parser and writer, initialised at every slice start.

#include <array>
#include <cstdint>

namespace com::morvane::h264 {

class CParamCenter;

struct SContextVariable {
    uint8_t pStateIdx;
    uint8_t valMPS;
};

// Left shifts that bring a codIRange value r (1..255) into 256..511: 8 - floor(log2 r).
inline constexpr std::array<uint8_t, 256> LUtab_ = [] {
    std::array<uint8_t, 256> t{};
    for (int r = 1; r < 256; ++r) {
        int log2 = 0;
        while ((r >> (log2 + 1)) != 0)
            ++log2;
        t[static_cast<std::size_t>(r)] = static_cast<uint8_t>(8 - log2);
    }
    return t;
}();

class CabacBase {
public:
    static constexpr int kSlots = 298;
    // Slot of the first context of each syntax-element group.
    enum Slot : int {
        kSlotMbSkip = 0,
        kSlotMbType = 13,
        kSlotCBP = 24,
        kSlotMbQpDelta = 36,
        kSlotPrevIntraPredFlag = 40,
        kSlotRemIntraPred = 41,
        kSlotTransform8x8 = 42,
        kSlotIntraChromaPredMode = 45,
        kSlotRefIdx = 49,
        kSlotMvdX = 55,
        kSlotMvdY = 62,
        kSlotSubMbType = 69,
        kSlotCodedBlockFlag = 73,
        kSlotSignificant = 93,
        kSlotSignificant8x8 = 154,
        kSlotLast = 169,
        kSlotLast8x8 = 230,
        kSlotAbsLevel = 239,
        kSlotAbsLevel8x8 = 288,
    };
    // For a luma 4x4 block in raster order, the bit of CodedBlockPatternLuma covering it.
    static constexpr uint32_t m_nCBPMask[16] = {1, 1, 2, 2, 1, 1, 2, 2, 4, 4, 8, 8, 4, 4, 8, 8};

    // Sets the contexts that the slice's type uses from slice_type, cabac_init_idc and
    // SliceQPY; the others keep what an earlier slice left.
    void initCabacVariables(const CParamCenter& slice);
    // The same from the three values (the encoder's bands each hold their slice QP).
    void initCabacVariables(int sliceType, unsigned cabacInitIdc, int sliceQP);

    SContextVariable ctx[kSlots];
};

} // namespace com::morvane::h264
