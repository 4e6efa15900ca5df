// The engine service: construction, service life, the local stream and the
// send thread.

#include "FComSessionEngine.h"

#include <cassert>
#include <chrono>
#include <exception>
#include <vector>

#include "CNSLog.h"
#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"

namespace FSpace {

// Names the slot group that sendEndUpdateSlots closes. It repeats the GUID text of EngineGUID and
// the ENGINEDATA:: plus IMG start that try2SendFrame gives to picture slots, so these texts have
// to change together.
const wchar_t* const FComSessionEngine::ImagePrefix = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}:ENGINEDATA::IMG";

const FGUID& FComSessionEngine::EngineGUID()
{
    // A function-local static is built on the first call, so the constructor can hand it to the
    // base class whatever the order of static initialisation.
    static const FGUID guid(FStrToken<wchar_t>(L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}"));
    return guid;
}

FComSessionEngine::FComSessionEngine(const Timing& timing)
    : FComSessionService(EngineGUID(), EngineChannel, 6), m_timing(timing),
      m_splitters(new FClipboardSplitterManager(50000))
{
}

FComSessionEngine::~FComSessionEngine()
{
    // Nothing here signals or joins the thread; that is the work of onServiceShutdown, which has
    // to come before the last reference goes.
    if (m_sendThread.isAlive()) {
        CNSLog("FComSessionEngine destroyed with its send thread still running; the thread is detached");
        assert(!"stop the engine service before its last reference goes");
    }
    waitForClipboardThread();
    m_localStream = nullptr;
    m_remoteStreams.removeAll();
}

// ---------------------------------------------------------------------------
// Service life

bool FComSessionEngine::onServiceStartup()
{
    // An earlier shutdown leaves this signal set, and a restarted send thread would then leave its
    // loop at the first check.
    m_shutdownSignal.reset();
    // Raised before the thread starts because shutdownSendThread joins only while this flag is up.
    m_sendThread.setRunning(true);
    m_sendThread.execute(
        new FExecutor0V<void>(new FDelegator0V<FComSessionEngine>(this, &FComSessionEngine::sendThread)));
    return true;
}

void FComSessionEngine::onServiceStateChange(StateType state)
{
    // Running leaves the streams and m_remoteStreamsClosed as they are, so the flag that
    // ServiceStarting lowered stays lowered. Other states drop the streams.
    if (state == ServiceRunning) {
        return;
    }
    // The streams are moved into locals under the lock and released after it, so neither their
    // destructors nor onRemoteStreamRemoved run with the lock held by this method.
    RemoteStreamList taken;
    FRef<FComSessionEngineStream> local;
    {
        Guard guard(*this);
        // Until the engine is detached its session still hands it slots: a
        // stream made after this point would keep the engine alive for good.
        m_remoteStreamsClosed = state != ServiceStarting;
        taken = m_remoteStreams;
        m_remoteStreams.removeAll();
        local = m_localStream;
        m_localStream = nullptr;
    }
    local = nullptr;
    for (long i = taken.getCount() - 1; i >= 0; --i) {
        onRemoteStreamRemoved(taken[i]);
    }
}

bool FComSessionEngine::onServiceShutdown()
{
    // The send thread is joined first, so no send pass can be using a stream while the members are
    // emptied below. The references in the two locals go when the method returns, after the guard
    // has been released.
    shutdownSendThread();
    waitForClipboardThread();
    RemoteStreamList taken;
    FRef<FComSessionEngineStream> local;
    {
        Guard guard(*this);
        taken = m_remoteStreams;
        local = m_localStream;
        m_localStream = nullptr;
        m_remoteStreams.removeAll();
    }
    return true;
}

void FComSessionEngine::shutdownSendThread()
{
    CNSDbgLog("Triggering shutdown of send thread.");
    // Shutdown is set before ready because the send thread sleeps on the ready signal and looks at
    // shutdown after waking. The other way round it could wake, see no shutdown yet and run one
    // more pass.
    m_shutdownSignal.set();
    m_readyToSendSignal.set();
    if (m_sendThread.isRunning()) {
        m_sendThread.waitForThread();
    }
    m_sendThread.setRunning(false);
    // The send thread sets this signal on its way out, so after the join the wait ends at once;
    // the limit bounds it when no join took place.
    fCondTimedWait(m_threadEndedSignal, 1000);
    CNSDbgLog("Joined send thread.");
}

void FComSessionEngine::onReallyReadyToSend()
{
    // An idle screen, or an engine that shares nothing and follows nothing
    // up, would wake the send thread on every tick for a pass that finds
    // nothing to do.
    if (sendPassDue()) {
        m_readyToSendSignal.set();
    }
}

bool FComSessionEngine::sendPassDue()
{
    // An open job counts as due although try2SendFrame sends nothing while it lasts: the pass
    // still runs giveUpStalledGroup, which ends a group that has waited too long.
    if (m_pendingJob.load() != 0 || !m_proofs.owners().empty()) {
        return true;
    }
    RemoteStreamList streams;
    FRef<FComSessionEngineStream> local;
    {
        Guard guard(*this);
        // Both are copied under the lock and questioned after it, so calls into compressors and
        // decompressors do not hold it.
        local = m_localStream;
        streams = m_remoteStreams;
    }
    if (local && local->Compressor()->frameWaiting()) {
        return true;
    }
    // What askForMissingVideos looks after: a simple stream's video (its
    // quiet time counts pass by pass) and a conference picture's size change.
    for (long i = 0; i < streams.getCount(); ++i) {
        const FRef<FComSessionEngineRemoteStream>& stream = streams[i];
        if (stream->GetKey().iStreamType == FComSessionEngineStreamSimple) {
            return true;
        }
        if (auto* conference = dynamic_cast<FEngineConferenceDecompressor*>(stream->Decompressor().get())) {
            if (conference->sizeDue()) {
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Participants and flushes

void FComSessionEngine::onSessionClientJoined(const int& /*clientId*/)
{
    FRef<FComSessionEngineStream> local = LocalStream();
    if (!local || local->Key().iStreamType == FComSessionEngineStreamConference) {
        return;
    }
    // Reached for a simple stream only: the grabbed image is invalidated before the new video
    // begins, for the sake of the client that has just joined.
    local->Grabber()->Invalidate();
    local->Compressor()->BeginNewVideo(-1);
}

void FComSessionEngine::onSessionClientLeft(const int& clientId)
{
    RemoteStreamList taken;
    {
        Guard guard(*this);
        // Walks backwards because a removal shifts the later entries down: with three streams,
        // removing index 1 moves the old index 2 to 1, which has already been looked at.
        for (long i = m_remoteStreams.getCount() - 1; i >= 0; --i) {
            if (m_remoteStreams[i]->GetKey().iClientId == clientId) {
                taken.add(m_remoteStreams[i]);
                m_remoteStreams.il_removeAt(i);
            }
        }
        m_sharers.erase(clientId);
    }
    m_proofs.forget(clientId);
    for (long i = 0; i < taken.getCount(); ++i) {
        onRemoteStreamRemoved(taken[i]);
    }
}

void FComSessionEngine::onSessionDataFlushed(bool /*first*/, bool second)
{
    if (!second) {
        return;
    }
    // The lock is held across the forceRender calls, so nothing they reach may wait for another
    // thread that needs this lock.
    Guard guard(*this);
    for (long i = 0; i < m_remoteStreams.getCount(); ++i) {
        m_remoteStreams[i]->Decompressor()->forceRender(false);
    }
}

// ---------------------------------------------------------------------------
// The local stream

FRef<FComSessionEngineStream> FComSessionEngine::LocalStream()
{
    // The caller gets its own reference and can go on using the stream after it has been replaced.
    // Whoever needs it to be still the current one must compare again, as try2SendFrame does.
    Guard guard(*this);
    return m_localStream;
}

// Returns null when sharing is refused or a part is missing. Each of those returns comes before
// takeLocalStream, so a failed call leaves the stream that was being shared in place.
FRef<FComSessionEngineStream> FComSessionEngine::createStream(FComSessionEngineStreamType type,
                                                              FRef<FEngineApplicationFilter> filter,
                                                              int overlayLimit, int grabberSession)
{
    BeforeShareControlArg ask;
    BeforeShareControl.raise(this, ask);
    // Anybody can grant this client's sharing: without the local user's
    // consent or a handler that judged it, the grant counts as refused.
    if (ask.bRefuseSharing || (!m_sharingConsent.load() && !BeforeShareControl.hasHandlers())) {
        return FRef<FComSessionEngineStream>();
    }
    FReference<FComSession> session = Session();
    if (!session) {
        return FRef<FComSessionEngineStream>();
    }
    FRef<FEngineImageGrabber> grabber = createOSSpecificGrabber();
    if (type != FComSessionEngineStreamSimple && type != FComSessionEngineStreamConference) {
        return FRef<FComSessionEngineStream>();
    }
    if (!grabber) {
        setRecorderToStreams();
        checkRecording();
        return FRef<FComSessionEngineStream>();
    }
    if (grabberSession == -1) {
        grabber->SwitchToActiveSession();
    } else {
        grabber->Session(grabberSession);
    }
    FRef<FEngineCompressor> compressor;
    if (type == FComSessionEngineStreamSimple) {
        compressor = FRef<FEngineCompressor>(new FEngineSimpleCompressor(grabber, m_splitters));
    } else {
        compressor =
            FRef<FEngineCompressor>(new FEngineConferenceCompressor(grabber, m_splitters, 256, 256, overlayLimit));
        compressor->ColorMode(grabber->ColorMode());
    }
    // Overrides the mode chosen so far only for the four listed values: 16 is cast to the enum and
    // applied, while 0 or 24 leaves the compressor as it is.
    const int defaultMode = session->getSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), 0);
    if (defaultMode == 4 || defaultMode == 8 || defaultMode == 16 || defaultMode == 32) {
        compressor->ColorMode(static_cast<FEngineImageColorMode>(defaultMode));
    }
    // fetch_add returns the old value, so with the counter at 7 this key gets 7 and the next one
    // 8. Concurrent calls cannot get the same number.
    FEngineKey key(session->ClientId(), type, FEngineKey::lastInstanceID.fetch_add(1));
    // A key with client ID 0 is not put to use. The new grabber and compressor are dropped, though
    // the instance number stays used up.
    if (key.iClientId == 0) {
        compressor = nullptr;
        grabber = nullptr;
        setRecorderToStreams();
        checkRecording();
        return FRef<FComSessionEngineStream>();
    }
    FRef<FComSessionEngineStream> stream(
        new FComSessionEngineStream(grabber, compressor, key, FReference<FComSessionEngine>(this)));
    {
        // The old stream goes (its slots cleared, its end announced) before
        // the new one can send anything.
        Guard sending(m_sendLock);
        // Lock order is m_sendLock first, then the engine's own lock inside takeLocalStream, as in
        // removeStream and try2SendFrame. Code that nests them the other way round can deadlock.
        FRef<FComSessionEngineStream> old = takeLocalStream();
        tearDown(old, session);
        {
            Guard guard(*this);
            m_localStream = stream;
        }
        grabber->ApplicationFilter(filter);
        grabber->ChangeDetected.add(
            new FEventDelegate<FComSessionEngine, FEngineImageGrabber, FEngineChangeDetectedArgs>(
                this, &FComSessionEngine::onGrabberChange));
        // Change detection is switched on last, when the filter and the handler are in place.
        grabber->AutoDetectIntervalMs(m_timing.changeDetectMs);
        if (old) {
            updateStreamSlot(old->Key(), true, FEngineDataHeader::SuggestedViewModeDefault);
        }
        setRecorderToStreams();
        checkRecording();
    }
    updateStreamSlot(key, false, FEngineDataHeader::SuggestedViewModeDefault);
    setRecorderToStreams();
    checkRecording();
    return stream;
}

void FComSessionEngine::onGrabberChange(FEngineImageGrabber*, FEngineChangeDetectedArgs&)
{
    // The compressor finds the changes itself when the next pass asks it.
}

// Reading and clearing happen under one lock, so of two concurrent callers one gets the stream and
// the other gets null, which tearDown accepts.
FRef<FComSessionEngineStream> FComSessionEngine::takeLocalStream()
{
    Guard guard(*this);
    FRef<FComSessionEngineStream> old = m_localStream;
    m_localStream = nullptr;
    return old;
}

void FComSessionEngine::tearDown(FRef<FComSessionEngineStream> old, FReference<FComSession> session)
{
    if (!old) {
        return;
    }
    FRef<FEngineImageGrabber> grabber = old->Grabber();
    // No pointer to the delegate added in createStream is kept, so an identical one is built to
    // name it. Its object and method must stay the same as those given to add.
    grabber->ChangeDetected.remove(new FEventDelegate<FComSessionEngine, FEngineImageGrabber, FEngineChangeDetectedArgs>(
        this, &FComSessionEngine::onGrabberChange));
    grabber->AutoDetectIntervalMs(0);
    // shutdown hands back the names of the slots the compressor used. They are cleared only while
    // there is a session; the rest of the teardown runs either way.
    const FList<FGStr<wchar_t>> names = old->Compressor()->shutdown();
    if (session) {
        clearCompressorSlots(session, names);
    }
    grabber->streamClosed();
    old->Compressor()->Recorder(FRef<FEngineRecorder>());
}

void FComSessionEngine::removeStream()
{
    FRef<FComSessionEngineStream> old;
    {
        Guard sending(m_sendLock);
        // With m_sendLock held, a pass that is already sending finishes first, and a later one
        // finds the stream gone, so no slot is written again after it has been cleared.
        old = takeLocalStream();
        tearDown(old, Session());
    }
    if (old) {
        updateStreamSlot(old->Key(), true, FEngineDataHeader::SuggestedViewModeDefault);
    }
    setRecorderToStreams();
    checkRecording();
}

// ---------------------------------------------------------------------------
// The send thread

void FComSessionEngine::sendThread()
{
    // Takes back the signal of an earlier run, so that it stands for the end of this one.
    m_threadEndedSignal.reset();
    for (;;) {
        // Only looked at: a shutdown also sets the ready signal, so the wait
        // below ends for either and an idle engine wakes once per tick.
        if (fCondTimedWait(m_shutdownSignal, 0) == 1) {
            break;
        }
        askForMissingVideos();
        askForDueProofs();
        // A result of 0 means the wait timed out. Such a tick still ends a stalled group, but
        // tries no frame.
        if (fCondTimedWait(m_readyToSendSignal, m_timing.readyWaitMs) == 0) {
            giveUpStalledGroup();
            onSendIdle();
            continue;
        }
        // Reset before the pass, not after it, so that a ready signal raised while the pass runs
        // is kept and starts another one.
        m_readyToSendSignal.reset();
        // The wake may have come from shutdownSendThread, which sets the ready signal too.
        if (fCondTimedWait(m_shutdownSignal, 0) == 1) {
            CNSDbgLog("sendThread shutdown pending");
            break;
        }
        // An exception ends this pass only. Let through, it would leave the thread function and
        // stop all further sending.
        try {
            try2SendFrame();
        } catch (const std::exception& e) {
            CNSLog("try2SendFrame: the pass ended on an error: %s", e.what());
        } catch (...) {
            CNSLog("try2SendFrame: the pass ended on an error");
        }
        // The exchange clears the flag as it reads it, so one mark raises one event. It is raised
        // here and not in try2SendFrame so that handlers do not run under m_sendLock.
        if (m_firstPictureOut.exchange(false)) {
            FComSessionEngineEventArgs sent;
            FirstPictureSent.raise(this, sent);
        }
        onSendPassEnded();
    }
    m_threadEndedSignal.set();
    CNSDbgLog("send thread exiting");
}

void FComSessionEngine::try2SendFrame()
{
    FReference<FComSession> session = Session();
    if (!session) {
        return;
    }
    // Comes before the check of the pending job, so a group that has just timed out no longer
    // holds back this pass.
    giveUpStalledGroup();
    if (m_pendingJob.load() != 0) {
        return;
    }
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (!stream || !checkSendBuffer()) {
        return;
    }
    // Fetched before m_sendLock is taken, so removing the stream need not wait for the compressor.
    // The stream may therefore change meanwhile, and the comparison below then drops the frame.
    FRef<TFBinary<unsigned char>> frame = stream->Compressor()->GetNextFrame();

    // Held while the frame and the slots go out, so that a removal of the
    // stream (which clears its slots) never interleaves with them.
    Guard sending(m_sendLock);
    if (LocalStream().get() != stream.get()) {
        return;
    }
    bool pictureOut = false;
    if (frame && frame->Size() > 0) {
        FComSessionEngineDataHeader header;
        header.key = stream->Key();
        header.iType = FComSessionEngineDataHeader::FrameData;
        // A failed send ends the pass only if the session is gone; otherwise the slots still go
        // out, and the frame does not count as a picture sent.
        if (!sendData(0, header, frame)) {
            if (!Session()) {
                CNSLog("try2SendFrame: session was closed while sending data");
                return;
            }
        } else {
            pictureOut = true;
        }
    }
    // One entry whose key starts with IMG: makes the whole map an image group. Its first and last
    // entries then open and close the group, whatever their own kind.
    const FEngineSlotMap slots = stream->Compressor()->getDataForSlots();
    const long n = slots.getCount();
    bool imageFrame = false;
    for (long i = 0; i < n; ++i) {
        if (engineBeginsWith(slots[i].key.c_str(), L"IMG:")) {
            imageFrame = true;
        }
    }
    bool begun = false;
    bool ended = false;
    struct Write {
        FGStr<wchar_t> name;
        TFBinary<unsigned char> value;
        bool first = false;
        bool last = false;
    };
    std::vector<Write> writes;
    std::vector<FEngineSlotProofs::Entry> proofs;
    for (long i = 0; i < n; ++i) {
        const FGStr<wchar_t>& name = slots[i].key;
        const bool clipboardPart = engineBeginsWith(name.c_str(), L"CLIPBOARDBINARY");
        if (clipboardPart && !isClipboardAllowed()) {
            continue;
        }
        const FRef<TFBinary<unsigned char>>& value = slots[i].value;
        // An empty part is taken by no receiver, and an empty value would
        // hold back every later slot write of the session's queue.
        if (!value || (clipboardPart && value->Size() == 0)) {
            continue;
        }
        begun = begun || (imageFrame && i == 0);
        // Skipped entries do not get here. With three entries of which the last is an empty
        // clipboard part, index 0 sets begun but index 2 never sets ended, and the group is closed
        // at the end of the method.
        ended = ended || (imageFrame && i == n - 1);
        FComSessionEngineDataHeader header;
        header.key = stream->Key();
        header.iType = FComSessionEngineDataHeader::FrameData;
        // The length is that of the part alone, taken before engineSlotValue joins it with the
        // header.
        header.iLength = static_cast<int32_t>(value->Size());
        Write write;
        write.name = L"ENGINEDATA::";
        write.name += FStrToken<wchar_t>(name.c_str(), name.length());
        write.value = engineSlotValue(write.name, header, value);
        write.first = imageFrame && i == 0;
        write.last = imageFrame && i == n - 1;
        // The digest covers write.value, which is what goes into the slot, and not the bare part.
        // It must be taken before the move below, which leaves write without dependable contents.
        proofs.push_back(
            FEngineSlotProofs::Entry{std::wstring(write.name.c_str()), FEngineSlotProofs::digestOfBytes(write.value)});
        writes.push_back(std::move(write));
    }
    // The viewers hear what the slots hold before the slots come.
    announceOwn(proofs);
    // Starts false if the group's opening entry was skipped. Any failed write clears it, even one
    // that is not a picture, so a partly written group does not count as the first picture.
    bool imageWritten = begun;
    for (const Write& write : writes) {
        if (!writeEngineSlot(write.name, write.value, write.first, write.last)) {
            imageWritten = false;
            if (!Session()) {
                CNSLog("try2SendFrame: session was closed while sending data to slot");
                return;
            }
        }
    }
    // The first picture has gone out: what waited for it may be said now.
    if ((pictureOut || imageWritten) && stream->markPictureSent()) {
        m_firstPictureOut.store(true);
    }
    if (begun && !ended) {
        // The group's last entry was skipped: no job ends it, so it ends here.
        session->sendEndUpdateSlots(ImagePrefix);
    }
}

void FComSessionEngine::askForMissingVideos()
{
    const RemoteStreamList streams = RemoteStreams();
    // One clock reading serves every stream in this pass.
    const long long now = engineSteadyMs();
    for (long i = 0; i < streams.getCount(); ++i) {
        const FRef<FComSessionEngineRemoteStream>& stream = streams[i];
        if (stream->GetKey().iStreamType == FComSessionEngineStreamSimple &&
            stream->NewVideoDue(now, m_timing.newVideoAfterMs)) {
            stream->RequestNewVideo(-1);
        }
        // A picture size change its viewer put off is followed once it may be,
        // also when the sharer has sent nothing since.
        if (auto* conference = dynamic_cast<FEngineConferenceDecompressor*>(stream->Decompressor().get())) {
            conference->followDueSize();
        }
    }
}

void FComSessionEngine::setPendingJob(int jobId)
{
    if (jobId == 0) {
        return;
    }
    // The time is stored before the id because giveUpStalledGroup reads the id first. In the other
    // order it could pair the new job with an old start time and end its group at once.
    m_pendingSinceMs.store(engineSteadyMs());
    m_pendingJob.store(jobId);
    // The session may have completed the job while it took the write, before
    // the id was known here.
    if (m_highestCompleted.load() >= jobId) {
        finishPendingJob(jobId);
    }
}

// Swaps the expected id for 0 in one atomic step. If a completion and a timeout both arrive with
// job 12, one wins and sends the end of the group; the other returns false. A newer job in the
// field is left alone.
bool FComSessionEngine::finishPendingJob(int expected)
{
    if (!m_pendingJob.compare_exchange_strong(expected, 0)) {
        return false;
    }
    if (FReference<FComSession> session = Session()) {
        session->sendEndUpdateSlots(ImagePrefix);
    }
    return true;
}

void FComSessionEngine::onSessionJobCompleted(const int& jobId)
{
    int seen = m_highestCompleted.load();
    // Raises the highest id and never lowers it. A failed exchange reloads seen, so if jobs 10 and
    // 11 race over a stored 9, the result is 11 in either order.
    while (jobId > seen && !m_highestCompleted.compare_exchange_weak(seen, jobId)) {
    }
    // Read after the highest id is stored, while setPendingJob stores the pending id before it
    // reads the highest. Whichever way the two threads interleave, at least one sees the other's
    // value, so a completion is not lost.
    const int pending = m_pendingJob.load();
    // Ids are taken to rise, so a later completion also covers the pending job: with 12 pending,
    // 11 is ignored, and 12 or 13 ends the group.
    if (pending == 0 || jobId == 0 || jobId < pending) {
        return;
    }
    finishPendingJob(pending);
}

void FComSessionEngine::giveUpStalledGroup()
{
    const int pending = m_pendingJob.load();
    // The limit itself counts as stalled: with a timeout of 5000 ms, 4999 ms returns here and 5000
    // ms goes on.
    if (pending == 0 || engineSteadyMs() - m_pendingSinceMs.load() < static_cast<long long>(m_timing.stallTimeoutMs)) {
        return;
    }
    // False means the job was finished by another thread since it was read above, so there is no
    // stall to log.
    if (finishPendingJob(pending)) {
        CNSLog("FComSessionEngine: slot job %d did not complete within %u ms; its update group was ended", pending,
               m_timing.stallTimeoutMs);
    }
}

}  // namespace FSpace
