#pragma once

// The rate controller: keeps the encoder near nBitrate with a bit budget per GOP, a
// target and a QP window per picture chosen from the previous pictures of the same
// kind, and QP steering per slice and per macroblock from how far the bits spent are
// ahead of a linear share of the target and how complex each macroblock is.
//
// Threads: the frame-level operations (Init, changeBitrate, startGOP, moveGOP,
// getFrameQP, updateFrame, the skip decision) run on the encoder's thread while no
// band codes, and take no lock. The per-slice and per-macroblock operations are
// called by every band at once; each takes m_mutex for its whole read-modify-write,
// so the running sums mix the bands' macroblocks in arrival order.

#include <cstdint>
#include <mutex>

#include "IFCodec.h"

namespace com::morvane::h264 {

struct MacroBlock;

class CRateCtrl : public CAligned16 {
public:
    // Lambda of mode decision with rate control, by QP.
    static const int m_nRDOHRLambda[52];

    static constexpr int kKindIDR = 2;
    static constexpr int kKindP = 0;
    // updateFrame's status when a GOP holds more P pictures than announced.
    static constexpr int kTooManyP = 0x10000000;

    // The magnitude of the luma residual mode decision left in the macroblock: the
    // sum of |sample| over the 256 samples, saturating at 65535.
    static int residualMagnitude(const MacroBlock& mb);

    // From the (completed) parameters: rate, budgets, complexities, biases, windows;
    // fullness and GOP budget 0; the last QPs and the average QP at nQP.
    void Init(const SEncAdvancedParam& p);
    // New nBitrate / nBufferBits: rate, frame budget, buffer limit and both
    // complexities; the GOP budget becomes a frame budget per P picture left.
    void changeBitrate(const SEncAdvancedParam& p);
    // Before each IDR picture with nPFrameNum.
    void startGOP(int pFrames);
    // The GOP got diff pictures longer (shorter when negative) in mid-GOP: the P
    // pictures left and the GOP budget move with it, the budget not below 0.
    void moveGOP(int diff);
    // Before each picture: its QP and windows; clears the per-picture sums.
    int getFrameQP(int kind);

    int getSliceQP();
    void updateSlice(int bits);
    int getEstimatedMBQP();
    // A coded macroblock's QP (currentQP, the estimate it was analysed with) refined
    // by its residual magnitude r (residualMagnitude, computed before the lock) and
    // the bits spent so far; an I_NxN macroblock keeps its QP but adds r.
    int getMBQP(int currentQP, bool intraNxN, int r);
    void addSAD(int r);
    void updateMB(int qp, int bits);

    // After each picture: 0, or kTooManyP.
    int updateFrame(int bits);

    // The encoder's frame skip: true when the fullness exceeds the buffer limit; the
    // skipped picture then drains one frame budget (not below 0).
    bool skipFrame();

    // Read by the encoder's tests.
    int64_t frameBudget() const { return m_frameBudget; }
    int64_t bufferLimit() const { return m_bufferLimit; }
    int64_t bufferFullness() const { return m_fullness; }
    int64_t gopBudget() const { return m_gopBudget; }
    int64_t pictureTarget() const { return m_target; }
    int pFramesLeft() const { return m_pLeft; }
    double qpScale() const { return m_qpScale; }
    int averageQP() const { return m_avgQP; }
    int lastIdrQP() const { return m_lastIdrQP; }
    int lastPQP() const { return m_lastPQP; }
    int mbQPMin() const { return m_mbQPMin; }
    int mbQPMax() const { return m_mbQPMax; }
    int64_t bitsSoFar() const { return m_bitsSoFar; }
    int64_t residualSoFar() const { return m_residualSoFar; }

private:
    void xCalFrameQP();
    void setMBWindow(int qp);

    // Products such as 160 x bit rate or macroblocks x bits pass 2^31 at the rates
    // and sizes supported: budgets and bits are 64-bit.
    double m_bitsPerMB = 0;
    double m_idrComplexity = 0;
    double m_pComplexity = 0;
    double m_qpScale = 0;
    int m_kind = kKindIDR;
    int64_t m_bitrate = 0;
    int64_t m_frameBudget = 0;
    int64_t m_target = 0;
    int64_t m_mbs = 0;
    int64_t m_mbs2 = 0;
    int64_t m_bufferLimit = 0;
    int64_t m_fullness = 0;
    int m_frameQP = 0;
    int m_pLeft = 0;
    int m_avgQP = 0;
    int64_t m_bias = 0;
    int64_t m_idrBias = 0;
    int64_t m_pBias = 0;
    int m_lastIdrQP = 0;
    int m_lastPQP = 0;
    int64_t m_gopBudget = 0;
    int64_t m_prevResidual = 0;
    int64_t m_idrResidual = 0;
    int64_t m_pResidual = 0;
    int m_frameQPMin = 0;
    int m_frameQPMax = 51;
    int m_minQP = 1;
    int m_maxQP = 51;
    int64_t m_residualSoFar = 0;
    int64_t m_qpSum = 0;
    int64_t m_bitsSoFar = 0;
    int64_t m_mbsDone = 0;
    int m_mbQPMin = 0;
    int m_mbQPMax = 51;
    int m_initQP = 26;
    std::mutex m_mutex;
};

} // namespace com::morvane::h264
