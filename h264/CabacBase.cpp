/*
 * Loads the adaptive CABAC contexts with their starting states for a slice. Each group maps a run
 * of standard context indices to slots in ctx; mn finds the pair for an index, and the slice QP
 * turns it into a probability state and a most probable symbol. Groups common to all slice types
 * are set first, then those of the given type. Coding changes these states, so this must run
 * before the first context-coded bin of a slice.
 */
#include "CabacBase.h"

#include <algorithm>

#include "CParamCenter.h"
#include "CabacInitTables.h"

namespace com::morvane::h264 {

namespace {

// Copies count consecutive indices from ctxIdx to consecutive slots from slot: {kSlotMbType, 14,
// 7} puts 14-20 in the first seven slots of that group.
struct SGroup {
    int slot;
    int ctxIdx;
    int count;
};

// Groups set for every slice type.
constexpr SGroup kCommon[] = {
    {CabacBase::kSlotCBP, 73, 12},
    {CabacBase::kSlotMbQpDelta, 60, 4},
    {CabacBase::kSlotPrevIntraPredFlag, 68, 1},
    {CabacBase::kSlotRemIntraPred, 69, 1},
    {CabacBase::kSlotTransform8x8, 399, 3},
    {CabacBase::kSlotIntraChromaPredMode, 64, 4},
    {CabacBase::kSlotCodedBlockFlag, 85, 20},
    {CabacBase::kSlotSignificant, 105, 61},
    {CabacBase::kSlotSignificant8x8, 402, 15},
    {CabacBase::kSlotLast, 166, 61},
    {CabacBase::kSlotLast8x8, 417, 9},
    {CabacBase::kSlotAbsLevel, 227, 49},
    {CabacBase::kSlotAbsLevel8x8, 426, 10},
};
// The I, P and B groups reuse the same mb type slots, so only the current slice type's contexts
// are present.
constexpr SGroup kI[] = {{CabacBase::kSlotMbType, 3, 8}};
constexpr SGroup kP[] = {
    {CabacBase::kSlotMbSkip, 11, 3}, {CabacBase::kSlotMbType, 14, 7}, {CabacBase::kSlotSubMbType, 21, 3},
    {CabacBase::kSlotRefIdx, 54, 6}, {CabacBase::kSlotMvdX, 40, 7},   {CabacBase::kSlotMvdY, 47, 7},
};
constexpr SGroup kB[] = {
    {CabacBase::kSlotMbSkip, 24, 3}, {CabacBase::kSlotMbType, 27, 9}, {CabacBase::kSlotSubMbType, 36, 4},
    {CabacBase::kSlotRefIdx, 54, 6}, {CabacBase::kSlotMvdX, 40, 7},   {CabacBase::kSlotMvdY, 47, 7},
};

// (m, n) of a ctxIdx for the I column (intra) or a cabac_init_idc column.
void mn(int ctxIdx, bool intra, unsigned idc, int& m, int& n)
{
    // Indices 0-10 and 60-69 have one pair for all slices, and 11-59 have no intra column. From 70
    // on the intra column comes first: index 73 with idc 1 reads row 3, column 2.
    const int8_t* pair;
    if (ctxIdx <= 10)
        pair = gcTable_CtxIdx_MN_1[ctxIdx];
    else if (ctxIdx <= 59)
        pair = gcTable_CtxIdx_MN_2_5[ctxIdx - 11][idc];
    else if (ctxIdx <= 69)
        pair = gcTable_CtxIdx_MN_6[ctxIdx - 60];
    else
        pair = gcTable_CtxIdx_MN_7_8[ctxIdx - 70][intra ? 0 : idc + 1];
    m = pair[0];
    n = pair[1];
}

} // namespace

void CabacBase::initCabacVariables(const CParamCenter& slice)
{
    initCabacVariables(slice.slice_type, slice.cabac_init_idc, slice.SliceQPY);
}

void CabacBase::initCabacVariables(int sliceType, unsigned cabacInitIdc, int sliceQP)
{
    // Types are 0 for P, 1 for B and 2 for I; any other value gets just the common groups, with
    // inter columns.
    const bool intra = sliceType == 2;
    const unsigned idc = std::min<unsigned>(cabacInitIdc, 2);
    const int qp = sliceQP;
    auto set = [&](const SGroup* groups, std::size_t n) {
        for (std::size_t g = 0; g < n; ++g) {
            for (int i = 0; i < groups[g].count; ++i) {
                int m = 0;
                int nn = 0;
                mn(groups[g].ctxIdx + i, intra, idc, m, nn);
                // Arithmetic shift: rounds towards minus infinity for negative products.
                const int pre = std::clamp(((m * qp) >> 4) + nn, 1, 126);
                SContextVariable& v = ctx[groups[g].slot + i];
                // The distance from the middle gives the state and the side gives the symbol. With
                // m = -10, n = 60 and QP 26, -260 >> 4 is -17, so pre is 43: state 20, symbol 0.
                // The clamp to 1-126 keeps states within 0-62.
                if (pre <= 63) {
                    v.pStateIdx = static_cast<uint8_t>(63 - pre);
                    v.valMPS = 0;
                } else {
                    v.pStateIdx = static_cast<uint8_t>(pre - 64);
                    v.valMPS = 1;
                }
            }
        }
    };
    set(kCommon, std::size(kCommon));
    switch (sliceType) {
    case 2: set(kI, std::size(kI)); break;
    case 0: set(kP, std::size(kP)); break;
    case 1: set(kB, std::size(kB)); break;
    default: break;
    }
}

} // namespace com::morvane::h264
