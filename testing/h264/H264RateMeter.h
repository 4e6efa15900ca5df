#pragma once

// What a rate-controlled encoder spends, measured from outside: the bits of every
// picture from its SFrameInfo and from the slice units its output callback
// received, and an independent model of the rate controller's buffer fed with
// them, which tells for every encodeFrame call whether the picture had to be
// skipped. Faults are collected as text, never thrown.
//
// It sits in front of the callbacks already in the parameters (a recorder's) and
// hands every call on. Test thread only (all callbacks run on the encoder's caller
// thread).

#include <cstdint>
#include <string>
#include <vector>

#include "IFCodec.h"

namespace com::morvane::h264::testkit {

class H264RateMeter {
public:
    // One encodeFrame call as the meter saw it.
    struct Picture {
        bool skipped = false;
        int frameType = 0;         // from SFrameInfo; 0 when skipped
        int64_t frameBits = 0;     // SFrameInfo's frame bits
        int64_t unitBits = 0;      // 8 x the bytes of the slice units the callback received
        int64_t fullnessBefore = 0;
        int64_t fullnessAfter = 0;
        int run = 0;               // index of the run (restart) it belongs to
    };

    // Wraps param's pfnOutput, pfnFrameInfo and pUserData (whatever they are) and
    // models the buffer from param's nBitrate, dFrameRate and nBufferBits, which
    // must be the completed values the encoder uses.
    void attach(SEncAdvancedParam& param);

    // The encoder starts its controller anew with the next coded picture (forced IDR
    // picture, size or frame_num width change): the model's fullness then starts at
    // 0 and a new run begins. once: the request belongs to the next call only and
    // lapses when that picture is skipped (a forced IDR picture).
    void restartWithNextPicture(bool once);
    // The controller was made anew at once (setSize).
    void restartNow();
    // A new target (updateTargetBitrate with the values the encoder completed): the
    // fullness stays, a new run begins at once.
    void newTarget(int bitrate, int bufferBits);

    const std::vector<Picture>& pictures() const { return m_pictures; }
    const std::vector<std::string>& faults() const { return m_faults; }
    int64_t frameBudget() const { return m_frameBudget; }
    int64_t bufferLimit() const { return m_bufferLimit; }
    int64_t fullness() const { return m_fullness; }

    // Bits of the coded pictures from picture first (an index into pictures()) on.
    int64_t bitsFrom(std::size_t first) const;
    // Pictures of the current run, and its bits and largest picture.
    int runPictures() const { return m_runPictures; }
    int64_t runBits() const { return m_runBits; }

    static bool onOutput(void* user, const unsigned char* data, int length);
    static void onFrameInfo(void* user, SFrameInfo* info);

private:
    void endOfPicture();
    void startRun(bool resetFullness);
    void fault(const std::string& text);

    PFNOutput m_nextOutput = nullptr;
    PFNEncFrameInfo m_nextInfo = nullptr;
    void* m_nextUser = nullptr;
    double m_frameRate = 25.0;
    int64_t m_frameBudget = 0;
    int64_t m_bufferLimit = 0;
    int64_t m_fullness = 0;
    // The picture under way: its units' bits and its description, when one came.
    int64_t m_unitBits = 0;
    int m_units = 0;
    bool m_haveInfo = false;
    int m_infoType = 0;
    int64_t m_infoBits = 0;
    bool m_restartPending = false;
    bool m_restartOnce = false;
    int m_run = 0;
    int m_runPictures = 0;
    int64_t m_runBits = 0;
    int64_t m_runLargest = 0;
    std::vector<Picture> m_pictures;
    std::vector<std::string> m_faults;
};

} // namespace com::morvane::h264::testkit
