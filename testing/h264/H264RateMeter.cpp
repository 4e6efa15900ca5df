/*
 * Replays the rate controller's buffer from what the encoder's callbacks deliver and notes a fault
 * wherever the two disagree. Output units are summed and the picture description is held until an
 * output call with null data and length 0 closes the picture. endOfPicture then checks the skip
 * decision, moves the fullness on and clears the per-picture state. Restarts and new targets
 * divide the pictures into runs, each with its own totals.
 */
#include "H264RateMeter.h"

#include <algorithm>

namespace com::morvane::h264::testkit {

namespace {

// nal_unit_type of a unit with or without a start code.
int unitType(const unsigned char* data, int length)
{
    // Skips an optional start code: 00 00 00 01 65 leads to 0x65, whose low five bits give 5. Data
    // that ends before a header byte gives -1.
    int i = 0;
    while (i + 1 < length && data[i] == 0)
        ++i;
    if (i > 0 && i < length && data[i] == 1)
        ++i;
    return i < length ? data[i] & 0x1F : -1;
}

// Bits per picture, rounded to nearest: 500000 at 30 pictures per second gives 16667.
int64_t budgetOf(int bitrate, double frameRate) { return static_cast<int64_t>(bitrate / frameRate + 0.5); }

} // namespace

void H264RateMeter::attach(SEncAdvancedParam& param)
{
    // The old callbacks must be saved before they are replaced, or the meter would forward to
    // itself.
    m_nextOutput = param.pfnOutput;
    m_nextInfo = param.pfnFrameInfo;
    m_nextUser = param.pUserData;
    param.pfnOutput = &H264RateMeter::onOutput;
    param.pfnFrameInfo = &H264RateMeter::onFrameInfo;
    param.pUserData = this;
    m_frameRate = param.dFrameRate;
    m_frameBudget = budgetOf(param.nBitrate, m_frameRate);
    m_bufferLimit = param.nBufferBits;
    m_pictures.clear();
    m_faults.clear();
    // startRun increments this, so the first run gets index 0.
    m_run = -1;
    startRun(true);
}

void H264RateMeter::restartWithNextPicture(bool once)
{
    m_restartPending = true;
    m_restartOnce = once;
}

void H264RateMeter::restartNow() { startRun(true); }

void H264RateMeter::newTarget(int bitrate, int bufferBits)
{
    m_frameBudget = budgetOf(bitrate, m_frameRate);
    m_bufferLimit = bufferBits;
    startRun(false);
}

void H264RateMeter::startRun(bool resetFullness)
{
    if (resetFullness)
        m_fullness = 0;
    ++m_run;
    m_runPictures = 0;
    m_runBits = 0;
    m_runLargest = 0;
}

int64_t H264RateMeter::bitsFrom(std::size_t first) const
{
    int64_t sum = 0;
    for (std::size_t i = first; i < m_pictures.size(); ++i)
        sum += m_pictures[i].frameBits;
    return sum;
}

void H264RateMeter::fault(const std::string& text)
{
    // The picture under way is not stored yet, so the size is its index.
    m_faults.push_back("picture " + std::to_string(m_pictures.size()) + ": " + text);
}

bool H264RateMeter::onOutput(void* user, const unsigned char* data, int length)
{
    auto* m = static_cast<H264RateMeter*>(user);
    if (data == nullptr && length == 0) {
        m->endOfPicture();
    } else if (data != nullptr && length > 0) {
        ++m->m_units;
        const int type = unitType(data, length);
        // Only slice units count, with any start code bytes they carry; parameter sets stay out of
        // the sum compared with the frame bits.
        if (type == 1 || type == 5)
            m->m_unitBits += 8 * static_cast<int64_t>(length);
    }
    return m->m_nextOutput != nullptr ? m->m_nextOutput(m->m_nextUser, data, length) : true;
}

void H264RateMeter::onFrameInfo(void* user, SFrameInfo* info)
{
    auto* m = static_cast<H264RateMeter*>(user);
    if (m->m_haveInfo)
        m->fault("two picture descriptions before one end of frame");
    m->m_haveInfo = true;
    m->m_infoType = info->frameType;
    m->m_infoBits = info->frameBits;
    if (m->m_nextInfo != nullptr)
        m->m_nextInfo(m->m_nextUser, info);
}

void H264RateMeter::endOfPicture()
{
    Picture p;
    p.skipped = !m_haveInfo;
    p.frameType = m_infoType;
    p.frameBits = m_infoBits;
    p.unitBits = m_unitBits;
    // The skip is decided on the fullness before any restart of the controller.
    p.fullnessBefore = m_fullness;
    // A fullness exactly at the limit still allows a coded picture.
    const bool mustSkip = m_fullness > m_bufferLimit;
    if (mustSkip != p.skipped)
        fault(std::string(p.skipped ? "skipped" : "coded") + " at fullness " + std::to_string(m_fullness)
              + " against a buffer of " + std::to_string(m_bufferLimit));
    if (p.skipped) {
        if (m_units != 0)
            fault("skipped, yet " + std::to_string(m_units) + " units were sent");
        // A forced IDR request dies with the skipped call; other restarts wait.
        if (m_restartPending && m_restartOnce)
            m_restartPending = false;
    } else if (m_restartPending) {
        m_restartPending = false;
        // Done before this picture's bits are added, so it is the first one charged to the new
        // run.
        startRun(true);
    }
    p.run = m_run;
    if (p.skipped) {
        m_fullness = std::max<int64_t>(0, m_fullness - m_frameBudget);
    } else {
        if (p.frameBits != p.unitBits)
            fault("frame bits " + std::to_string(p.frameBits) + " but the slice units held "
                  + std::to_string(p.unitBits));
        // With a budget of 40000, a picture of 50000 bits raises 10000 to 20000; a skip would then
        // drain that to 0, not below.
        m_fullness = std::max<int64_t>(0, m_fullness + p.frameBits - m_frameBudget);
        m_runBits += p.frameBits;
        m_runLargest = std::max(m_runLargest, p.frameBits);
    }
    p.fullnessAfter = m_fullness;
    // Skipped pictures count as well, each adding a budget to the ceiling.
    ++m_runPictures;
    // The buffer's hard ceiling over the run so far.
    const int64_t ceiling = (m_runPictures - 1) * m_frameBudget + m_bufferLimit + m_runLargest;
    if (m_runBits > ceiling)
        fault("run " + std::to_string(m_run) + " spent " + std::to_string(m_runBits) + " bits in "
              + std::to_string(m_runPictures) + " pictures, above its ceiling " + std::to_string(ceiling));
    m_pictures.push_back(p);
    m_units = 0;
    m_unitBits = 0;
    m_haveInfo = false;
    m_infoType = 0;
    m_infoBits = 0;
}

} // namespace com::morvane::h264::testkit
