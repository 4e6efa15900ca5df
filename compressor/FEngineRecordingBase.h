#pragma once

#include <pthread.h>

#include "FEngineTypes.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

// Told about every frame and slot a codec produces or consumes. The system
// itself attaches none; a recorder is whoever implements this.
class FEngineRecorder {
public:
    struct RecordingBegunArg {};
    struct RecordingEndedArg {};

    virtual ~FEngineRecorder() = default;
    virtual void openStream(FGUID stream) = 0;
    virtual void writeSlotData(FGUID stream, FEngineRecordHeader::CompressorType type, FGStr<wchar_t> slot,
                               FRef<TFBinary<unsigned char>> data) = 0;
    virtual void writeChannelData(FGUID stream, FEngineRecordHeader::CompressorType type,
                                  FRef<TFBinary<unsigned char>> data) = 0;
    virtual void flush() = 0;
    virtual void closeStream(FGUID stream) = 0;
    virtual bool isRecording() = 0;

    FEvent<FEngineRecorder, RecordingBegunArg> RecordingBegun;
    FEvent<FEngineRecorder, RecordingEndedArg> RecordingEnded;
};

// The common base of every codec: forwards what the codec produces or
// consumes to an attached recorder.
//
// Lock order: the recording lock (m_recordLock) is a leaf. A codec may hold
// its codec lock while a write takes the recording lock, never the reverse;
// onRecordStateChanged, joining and leaving the recorder's events (whose
// lock a raise holds while it calls in here) and every grabber or renderer
// call run without it. Only the recorder's write operations run under it.
class FEngineRecordingBase {
public:
    FEngineRecordingBase() = default;
    FEngineRecordingBase(const FEngineRecordingBase&) = delete;
    FEngineRecordingBase& operator=(const FEngineRecordingBase&) = delete;
    virtual ~FEngineRecordingBase();

    virtual void onRecordStateChanged(bool recording);

    // Attaches a recorder (an empty reference detaches); the same reference
    // again changes nothing.
    void Recorder(FRef<FEngineRecorder> recorder);
    void checkRecordState();
    void writeChannelData(FEngineRecordHeader::CompressorType type, FRef<TFBinary<unsigned char>> data);
    void writeSlotData(FEngineRecordHeader::CompressorType type, FGStr<wchar_t> slot,
                       FRef<TFBinary<unsigned char>> data);

    bool isRecordingFlag();
    FGUID streamId();

private:
    void Recorder_RecordingBegun(FEngineRecorder*, FEngineRecorder::RecordingBegunArg&) { checkRecordState(); }
    void Recorder_RecordingEnded(FEngineRecorder*, FEngineRecorder::RecordingEndedArg&) { checkRecordState(); }

    FRef<FEngineRecorder> m_recorder;          // guarded by m_recordLock
    bool m_recording = false;                  // guarded by m_recordLock
    FThreadLock_T<pthread_mutex_t> m_recordLock;
    FGUID m_streamId;                          // guarded by m_recordLock
};

}  // namespace FSpace
