/*
 * Keeps the link between a codec and one optional recorder: the recorder, the stream id its data
 * go under and the last known recording state. Recorder swaps recorder and id as a pair under the
 * recording lock and does the closing and event handling after releasing it. The write calls read
 * that pair under the same lock, so data cannot reach one recorder under another's id. Attaching,
 * detaching and the recorder's events all end in checkRecordState, which tells the codec of a
 * change.
 */
#include "FEngineRecordingBase.h"

namespace FSpace {

FEngineRecordingBase::~FEngineRecordingBase()
{
    // A derived object is gone by now, so the state change is not reported.
    FRef<FEngineRecorder> old;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
        // Emptied under the lock, so a later write finds no recorder.
        old = m_recorder;
        m_recorder = nullptr;
    }
    if (old) {
        old->closeStream(m_streamId);
        // The handler is named by a new delegate with the same object and method, because the one
        // that was added is not kept.
        old->RecordingBegun.remove(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingBegunArg>(
                this, &FEngineRecordingBase::Recorder_RecordingBegun));
        old->RecordingEnded.remove(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingEndedArg>(
                this, &FEngineRecordingBase::Recorder_RecordingEnded));
    }
}

void FEngineRecordingBase::onRecordStateChanged(bool) {}

void FEngineRecordingBase::Recorder(FRef<FEngineRecorder> recorder)
{
    // The recorder's events are left and joined outside the recording lock:
    // a raise holds the event's lock while its handler takes the recording lock.
    FRef<FEngineRecorder> old;
    FGUID oldStream;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
        // Leaving here also keeps the stream id, so attaching the same recorder again does not
        // start another stream.
        if (recorder == m_recorder)
            return;
        old = m_recorder;
        oldStream = m_streamId;
        m_recorder = recorder;
        m_streamId.generate();
    }
    if (old) {
        // Writes hold the recording lock and the swap is already done, so none can still be using
        // the old id when its stream is closed.
        old->closeStream(oldStream);
        old->RecordingBegun.remove(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingBegunArg>(
                this, &FEngineRecordingBase::Recorder_RecordingBegun));
        old->RecordingEnded.remove(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingEndedArg>(
                this, &FEngineRecordingBase::Recorder_RecordingEnded));
    }
    if (recorder) {
        recorder->RecordingBegun.add(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingBegunArg>(
                this, &FEngineRecordingBase::Recorder_RecordingBegun));
        recorder->RecordingEnded.add(
            new FEventDelegate<FEngineRecordingBase, FEngineRecorder, FEngineRecorder::RecordingEndedArg>(
                this, &FEngineRecordingBase::Recorder_RecordingEnded));
    }
    // The new recorder may be recording already, and with none attached the state must fall back
    // to false; no event announces either.
    checkRecordState();
}

void FEngineRecordingBase::checkRecordState()
{
    FRef<FEngineRecorder> recorder;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
        recorder = m_recorder;
    }
    const bool now = recorder ? recorder->isRecording() : false;
    bool changed = false;
    {
        // Comparing and storing in one locked step means that of two threads bringing the same new
        // state, just one reports it.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
        changed = now != m_recording;
        m_recording = now;
    }
    if (changed)
        onRecordStateChanged(now);
}

void FEngineRecordingBase::writeChannelData(FEngineRecordHeader::CompressorType type,
                                            FRef<TFBinary<unsigned char>> data)
{
    // Held through the write, so the recorder cannot be swapped and its stream closed in the
    // middle of it.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
    if (m_recorder)
        m_recorder->writeChannelData(m_streamId, type, data);
}

void FEngineRecordingBase::writeSlotData(FEngineRecordHeader::CompressorType type, FGStr<wchar_t> slot,
                                         FRef<TFBinary<unsigned char>> data)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
    if (m_recorder)
        m_recorder->writeSlotData(m_streamId, type, slot, data);
}

bool FEngineRecordingBase::isRecordingFlag()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
    return m_recording;
}

FGUID FEngineRecordingBase::streamId()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_recordLock);
    return m_streamId;
}

}  // namespace FSpace
