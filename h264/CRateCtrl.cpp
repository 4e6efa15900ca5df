/*
 * Steers the quantiser so that coded pictures keep to a bit budget. startGOP grants bits for an
 * IDR picture and its P pictures, getFrameQP derives a target and a QP window for one picture, and
 * updateFrame charges the bits really used and carries the results into the next picture of that
 * kind. Within a picture, getMBQP picks a QP and updateMB reports back, sharing running sums under
 * m_mutex. getFrameQP and updateFrame take no lock, so they must run while no band is being coded.
 */
#include "CRateCtrl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "MacroBlock.h"

namespace com::morvane::h264 {

const int CRateCtrl::m_nRDOHRLambda[52] = {
    0, 0, 0, 0, 0, 0, 0,                                    // QP 0-6
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,                           // 7-16
    2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 7, 8, 9, 10, 12,  // 17-34
    13, 15, 17, 19, 21, 23, 26, 30, 33, 37, 42, 47, 53, 59, 66, 74, 83,  // 35-51
};

namespace {

// A double that steers a budget or QP, as an integer: truncated, and kept inside
// what an int64 holds (a conversion of anything beyond is undefined).
int64_t truncated(double v)
{
    // Only NaN differs from itself, and std::clamp would pass it on to the conversion.
    if (!(v == v))
        return 0;
    return static_cast<int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

int clampQP(int v) { return std::clamp(v, 0, 51); }

} // namespace

int CRateCtrl::residualMagnitude(const MacroBlock& mb)
{
    // The sum saturates as 16-bit lanes do; every addend is non-negative, so the
    // order of the additions does not change the result.
    unsigned sum = 0;
    // Stopping at 65535 at each step gives the same result as capping the full sum.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            sum = std::min(65535u, sum + static_cast<unsigned>(std::abs(static_cast<int>(mb.lumaCoeff[y][x]))));
    return static_cast<int>(sum);
}

void CRateCtrl::Init(const SEncAdvancedParam& p)
{
    m_bitrate = std::max(p.nBitrate, 50000);
    // Bits per picture, rounded: 500000 bit/s at 25 pictures per second gives 20000. At least 1,
    // since m_qpScale divides by it.
    m_frameBudget = std::max<int64_t>(1, truncated(static_cast<double>(m_bitrate) / p.dFrameRate + 0.5));
    m_qpScale = 51.0 / (2.0 * static_cast<double>(m_frameBudget));
    m_idrComplexity = static_cast<double>(m_bitrate) * 160.0 / 115.0;
    m_pComplexity = static_cast<double>(m_bitrate) * 60.0 / 115.0;
    const int64_t mbs = ((int64_t{p.nWidth} + 15) / 16) * ((int64_t{p.nHeight} + 15) / 16);
    m_mbs = std::max<int64_t>(mbs, 1);
    m_mbs2 = m_mbs * m_mbs;
    m_bufferLimit = p.nBufferBits;
    m_fullness = 0;
    m_gopBudget = 0;
    m_pLeft = 0;
    m_initQP = clampQP(p.nQP);
    // The window bounds index the lambda and quantiser tables: kept within 0..51.
    m_minQP = clampQP(p.nMinQP);
    m_maxQP = clampQP(p.nMaxQP);
    // The inverse of m_qpScale, so that the first estimate lands on the initial QP. With a budget
    // of 20000 and QP 26 the bias is 20392, and 20392 * 51 / 40000 rounds back to 26.
    m_idrBias = m_pBias = (2 * m_frameBudget * m_initQP) / 51;
    m_bias = m_idrBias;
    m_lastIdrQP = m_lastPQP = m_avgQP = m_frameQP = m_initQP;
    m_idrResidual = m_mbs * 3584;
    m_pResidual = m_mbs * 2048;
    m_prevResidual = m_idrResidual;
    m_kind = kKindIDR;
    m_target = 0;
    m_bitsPerMB = 0;
    m_residualSoFar = m_qpSum = m_bitsSoFar = m_mbsDone = 0;
    m_frameQPMin = m_minQP;
    m_frameQPMax = m_maxQP;
    setMBWindow(m_initQP);
}

void CRateCtrl::changeBitrate(const SEncAdvancedParam& p)
{
    m_bitrate = std::max(p.nBitrate, 50000);
    m_frameBudget = std::max<int64_t>(1, truncated(static_cast<double>(m_bitrate) / p.dFrameRate + 0.5));
    m_bufferLimit = p.nBufferBits;
    m_idrComplexity = static_cast<double>(m_bitrate) * 160.0 / 115.0;
    m_pComplexity = static_cast<double>(m_bitrate) * 60.0 / 115.0;
    // The rest of the GOP is planned afresh at the new rate; whatever was saved or overspent
    // before is dropped.
    m_gopBudget = m_frameBudget * std::max(m_pLeft, 0);
}

void CRateCtrl::startGOP(int pFrames)
{
    m_pLeft = pFrames;
    // One share for the IDR picture on top of the P pictures. Adding to the budget lets bits left
    // from the previous GOP carry over.
    m_gopBudget += (int64_t{pFrames} + 1) * m_frameBudget;
}

void CRateCtrl::moveGOP(int diff)
{
    m_pLeft += diff;
    m_gopBudget = std::max<int64_t>(0, m_gopBudget + int64_t{diff} * m_frameBudget);
}

void CRateCtrl::xCalFrameQP()
{
    int qp = 0;
    if (m_kind == kKindIDR) {
        // Weighs the IDR picture against all P pictures still to come. With the starting
        // complexities (ratio 0.375), 29 P pictures and 600000 bits, the share is 11.875 and the
        // target 50526.
        const double share = static_cast<double>(m_pLeft) * m_pComplexity / m_idrComplexity + 1.0;
        m_target = truncated(static_cast<double>(m_gopBudget) / share);
        m_prevResidual = m_idrResidual;
        m_bias = m_idrBias;
        // m_avgQP comes from the last coded picture of either kind, so this limit only bites when
        // the kind changes: a last IDR QP of 30 after a P picture at 24 gives 28.
        qp = std::clamp(m_lastIdrQP, m_avgQP - 4, m_avgQP + 4);
        qp = std::max(qp, m_initQP);
    } else {
        // The frame loop never codes a P picture the GOP did not announce; a count of
        // 0 would divide by zero.
        m_target = m_gopBudget / std::max(m_pLeft, 1);
        m_prevResidual = m_pResidual;
        m_bias = m_pBias;
        qp = std::clamp(m_lastPQP, m_avgQP - 4, m_avgQP + 4);
    }
    m_frameQP = qp;
    // Two nested windows: a frame QP of 30 allows 27 to 33 for the whole picture, and setMBWindow
    // narrows that to 28 to 32 around the latest QP.
    m_frameQPMin = std::max(m_minQP, qp - 3);
    m_frameQPMax = std::min(m_maxQP, qp + 3);
    setMBWindow(qp);
    m_bitsPerMB = static_cast<double>(m_target) / static_cast<double>(m_mbs);
}

void CRateCtrl::setMBWindow(int qp)
{
    m_mbQPMin = std::max(m_frameQPMin, qp - 2);
    m_mbQPMax = std::min(m_frameQPMax, qp + 2);
}

int CRateCtrl::getFrameQP(int kind)
{
    m_kind = kind;
    xCalFrameQP();
    m_residualSoFar = m_qpSum = m_bitsSoFar = m_mbsDone = 0;
    return m_frameQP;
}

int CRateCtrl::getSliceQP()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mbsDone == 0)
        return m_frameQP;
    // Average QP so far, rounded to nearest: a sum of 92 over 3 macroblocks gives 31. The window
    // is then centred on it for the new slice.
    const int qp = clampQP(static_cast<int>((2 * m_qpSum / m_mbsDone + 1) / 2));
    setMBWindow(qp);
    return qp;
}

void CRateCtrl::updateSlice(int bits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bitsSoFar += bits;
}

int CRateCtrl::getEstimatedMBQP()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bits spent beyond an even spread of the target, on top of the carried bias. At a frame
    // budget of 20000, about 784 bits more raise the QP by one.
    const double ahead = static_cast<double>(m_bitsSoFar + m_bias) - static_cast<double>(m_mbsDone) * m_bitsPerMB;
    const int64_t qp = truncated(ahead * m_qpScale + 0.5);
    // Limited to the maximum first, then raised to the minimum (an inverted window
    // gives the minimum).
    return static_cast<int>(std::max<int64_t>(std::min<int64_t>(qp, m_mbQPMax), m_mbQPMin));
}

int CRateCtrl::getMBQP(int currentQP, bool intraNxN, int r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_residualSoFar += r;
    // Intra_NxN blocks were quantised and reconstructed at currentQP during the
    // search. Another band may have moved the window since: clamping would code the
    // macroblock at a QP its levels were not made with.
    if (intraNxN)
        return currentQP;
    int qp = currentQP;
    if (m_mbsDone > 0) {
        // The previous picture of this kind dominates at the start; at the last macroblock only
        // this picture's own residual per macroblock is left. m_residualSoFar already includes r,
        // hence m_mbsDone + 1.
        const int64_t expected =
            (m_prevResidual * (m_mbs - m_mbsDone - 1) + m_residualSoFar * (m_mbsDone + 1)) / m_mbs2;
        const int64_t projected = m_mbs * m_bitsSoFar / m_mbsDone;
        if (r < expected - expected / 4) {
            // Bits are saved on macroblocks with little residual and spent on those with much. For
            // a target of 50000, a projection of 60000 adds 1 and 61000 adds 2, as the larger step
            // needs more than 20 percent over.
            if (5 * projected > 6 * m_target)
                qp += 2;
            else if (projected > m_target)
                qp += 1;
        } else if (r > expected + expected / 4) {
            if (5 * projected < 4 * m_target)
                qp -= 2;
            else if (projected < m_target)
                qp -= 1;
        }
    }
    return std::max(std::min(qp, m_mbQPMax), m_mbQPMin);
}

void CRateCtrl::addSAD(int r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // getMBQP adds r to the same sum, so calling both for one macroblock would count its residual
    // twice.
    m_residualSoFar += r;
}

void CRateCtrl::updateMB(int qp, int bits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    setMBWindow(qp);
    m_qpSum += qp;
    m_bitsSoFar += bits;
    // Averages and projections divide by this count, so each coded macroblock has to be reported
    // exactly once.
    ++m_mbsDone;
}

int CRateCtrl::updateFrame(int bits)
{
    const int64_t b = bits;
    const int64_t t = m_target;
    int sizeClass = 0;
    // For a target of 40000, below 30000 gives -2, below 35000 gives -1, above 45000 gives 1 and
    // above 50000 gives 2. The class shifts the average QP that the next picture starts from.
    if (b < t - t / 4)
        sizeClass = -2;
    else if (b < t - t / 8)
        sizeClass = -1;
    else if (b > t + t / 4)
        sizeClass = 2;
    else if (b > t + t / 8)
        sizeClass = 1;
    const double average = static_cast<double>(m_qpSum) / static_cast<double>(m_mbs);
    m_avgQP = clampQP(static_cast<int>(truncated(average + 0.5)) + sizeClass);
    if (m_kind == kKindIDR) {
        m_lastIdrQP = m_avgQP;
        m_idrComplexity = average * static_cast<double>(b);
        m_idrResidual = m_residualSoFar;
        // The miss against the target stays in the bias, so an oversized picture raises the QP
        // estimates for the next one of its kind.
        m_idrBias = b + m_bias - t;
        m_pComplexity = std::max(m_pComplexity, m_idrComplexity / 3.0);
    } else {
        m_lastPQP = m_avgQP;
        m_pComplexity = average * static_cast<double>(b);
        m_pResidual = m_residualSoFar;
        m_pBias = b + m_bias - t;
        // A P picture beyond the announced count returns before the GOP budget and the fullness
        // are charged.
        if (m_pLeft-- <= 0)
            return kTooManyP;
    }
    m_gopBudget = b > m_gopBudget ? 0 : m_gopBudget - b;
    // Works as a leaky bucket: coded bits flow in, one frame budget drains per picture, and unused
    // room below zero is not saved up.
    m_fullness = std::max<int64_t>(0, m_fullness + b - m_frameBudget);
    return 0;
}

bool CRateCtrl::skipFrame()
{
    if (m_fullness <= m_bufferLimit)
        return false;
    // A skipped picture drains one budget without adding bits. With a limit of 60000, a budget of
    // 20000 and a fullness of 90000, two pictures are skipped before coding resumes at 50000.
    m_fullness = std::max<int64_t>(0, m_fullness - m_frameBudget);
    return true;
}

} // namespace com::morvane::h264
