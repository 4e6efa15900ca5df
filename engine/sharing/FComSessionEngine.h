#pragma once

// The desktop-sharing service of a session: at most one local stream (what
// this client shares: a grabber and a compressor under a stream key), the
// remote streams of what others share, the send thread that turns the local
// stream's output into channel messages and engine slots, the channel reader
// and dispatcher, and the router of the engine's slots.
//
// Threads:
// - session receiving thread: channel data, slot updates, joins, leaves,
//   flushes (the router, the reader and every remote stream's decoding);
// - session ready-to-send thread: onReallyReadyToSend (wakes the send thread
//   when a pass has anything to do);
// - the engine's send thread: try2SendFrame, and onSessionJobCompleted when
//   the session completes a slot job during a write;
// - any thread: createStream, removeStream, RemoteStreams, service start/stop.
//
// Locks: the slot proofs keep a leaf lock of their own. The service lock
// (the base's recursive mutex) guards the local stream, the remote streams,
// the removed keys and the per-client notes, and is held only to read or
// change them: the base calls onServiceStateChange
// under its state lock, which every forwarding call to the session takes, so
// no session call is made with the service lock held. onRemoteStreamAdded
// and its RemoteStreamAdded handlers run with the service lock held: a
// handler may call back into the engine on its own thread but must not call
// the session or wait for another thread that takes the lock; the recording
// refresh that follows runs after it is released. onRemoteStreamRemoved and
// SuggestedViewChanged are raised with no engine lock held, except
// onRemoteStreamRemoved from a service state change, which runs inside the
// base's hold of its state lock. The send lock serialises a send pass's
// writes with the teardown of the local stream; it is taken before the
// service lock. Capture and compression run outside both.
//
// Lifetime: stop the service before the last reference goes; a send thread
// still alive at destruction is detached (and logged, and asserted in debug
// builds).

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "FClipboardSplitter.h"
#include "FComSessionEngineDataHeader.h"
#include "FComSessionEngineStream.h"
#include "FComSessionService.h"
#include "FEngineCompressor.h"
#include "FEngineSlotProofs.h"
#include "FTypeEvent.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSessionEngine;

struct FComSessionEngineEventArgs {
    FRef<FComSessionEngineRemoteStream> stream;
};

struct FComSessionEngineShowCursorArgs {
    int clientId = 0;
    FWinCoords position{0, 0};
    bool leftButton = false;
    bool rightButton = false;
};

// Waits and periods of the send thread; tests shorten them.
struct FComSessionEngineTiming {
    unsigned int readyWaitMs = 1000;
    int changeDetectMs = 200;
    // A slot group whose completion does not come within this is given up.
    unsigned int stallTimeoutMs = 30000;
    // A viewer that has shown no video of a simple stream this long after it
    // learned of it asks the sharer for one, and again as often while none
    // comes: the video a join starts can miss a joiner whose tunnel was not
    // ready, and a still screen sends nothing more.
    unsigned int newVideoAfterMs = 2000;
    // A participant whose slots this client holds unproven is asked for its
    // slot proofs at most this often.
    unsigned int proofAskMs = 1000;
};

class FComSessionEngine : public FComSessionService {
public:
    using Timing = FComSessionEngineTiming;

    struct ClipboardTextReceivedArg {
        int iClientId = 0;
        FRef<TFBinary<unsigned char>> data;
    };
    struct RecordStateChangedArg {
        bool bLocal = false;
        bool bOthers = false;
    };
    struct ScreenlockArg {
        bool locked = false;
    };
    struct BeforeShareControlArg {
        bool bRefuseSharing = false;
        bool bRefuseControl = false;
    };

    using RemoteStreamList = FList<FRef<FComSessionEngineRemoteStream>>;

    // "{a438add2-063c-4d3f-9daa-afb7f0595cd3}", channel 4663.
    static const FGUID& EngineGUID();
    static constexpr int EngineChannel = 4663;
    static const wchar_t* const ImagePrefix;  // the update-group prefix
    // Live streams one sharer may have here at once.
    static constexpr int MaxStreamsPerSharer = 4;
    // Ended keys kept per sharer.
    static constexpr size_t MaxRemovedKeysPerSharer = 1024;

    explicit FComSessionEngine(const Timing& timing = Timing());
    ~FComSessionEngine() override;

    // --- service hooks -----------------------------------------------------
    void onSessionClientJoined(const int& clientId) override;
    void onSessionClientLeft(const int& clientId) override;
    void onSessionJobCompleted(const int& jobId) override;
    void onTunnelReadyToSend() override {}
    void onReadyToSend() override {}
    void onReallyReadyToSend() override;
    void onServiceStateChange(StateType state) override;
    bool onServiceStartup() override;
    bool onServiceShutdown() override;
    void onChannelDataNotification(int clientId, long length) override;
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override;
    void onSessionDataFlushed(bool first, bool second) override;

    // --- the platform's part -------------------------------------------------
    virtual FRef<FEngineImageRenderer> createOSSpecificRenderer() = 0;
    // An empty reference makes createStream fail.
    virtual FRef<FEngineImageGrabber> createOSSpecificGrabber() = 0;
    // Raise RemoteStreamAdded / RemoteStreamRemoved.
    virtual void onRemoteStreamAdded(FRef<FComSessionEngineRemoteStream> stream);
    virtual void onRemoteStreamRemoved(FRef<FComSessionEngineRemoteStream> stream);

    FEvent<FComSessionEngine, FComSessionEngineEventArgs> RemoteStreamAdded{true};
    FEvent<FComSessionEngine, FComSessionEngineEventArgs> RemoteStreamRemoved{true};
    FEvent<FComSessionEngine, FComSessionEngineShowCursorArgs> ShowCursor{true};
    FEvent<FComSessionEngine, ClipboardTextReceivedArg> ClipboardTextReceived{true};
    FEvent<FComSessionEngine, RecordStateChangedArg> RecordStateChanged{true};
    FEvent<FComSessionEngine, ScreenlockArg> Screenlock{true};
    // Raised by createStream (first flag: refuse sharing) and by every
    // control check of the local desktop (second flag: refuse control); an
    // attached handler also stands for the local user's judgement (see the
    // consent marks). Handlers run on the calling thread, often the
    // session's receiving thread, and must answer at once without waiting
    // for it; createStream may be called under the controller's lock.
    FEvent<FComSessionEngine, BeforeShareControlArg> BeforeShareControl{true};
    // Raised on the send thread, outside the engine's locks, once the local
    // stream's first picture went out (a frame or a whole image group).
    FEvent<FComSessionEngine, FComSessionEngineEventArgs> FirstPictureSent{true};

    // --- local stream ----------------------------------------------------------
    // Makes and installs the local stream (type 0 or 1); empty, the previous
    // stream untouched, when refused, without a session, for another type,
    // without a grabber or without a client id.
    FRef<FComSessionEngineStream> createStream(FComSessionEngineStreamType type,
                                               FRef<FEngineApplicationFilter> filter, int overlayLimit,
                                               int grabberSession);
    void removeStream();
    FRef<FComSessionEngineStream> LocalStream();

    // --- channel -------------------------------------------------------------
    // One message (the header's length is set here) on the engine channel:
    // as the session's channel data while the tunnel is a relay or a direct
    // link (whose receivers take nothing in our name), else through the
    // tunnel; true when the session took it.
    bool sendData(int target, FComSessionEngineDataHeader& header, FRef<TFBinary<unsigned char>> payload);
    // Whether the path sendData takes has room now.
    bool canSendEngineData();
    using FComSessionService::sendData; // the service's raw sends stay callable beside it
    // A type-5 message with the text for the stream of key.
    int sendCommand(int destination, const FEngineKey& key, const char* text);
    virtual void onDataReceived(int clientId, const FComSessionEngineDataHeader& header,
                        FRef<TFBinary<unsigned char>> payload);
    virtual void onStreamCommandReceived(int clientId, const FComSessionEngineDataHeader& header, const char* text);
    virtual void onDataForStreamReceived(int clientId, const FComSessionEngineDataHeader& header,
                                 FRef<TFBinary<unsigned char>> payload);

    // --- remote streams and slots ----------------------------------------------
    FRef<FComSessionEngineRemoteStream> addOrGetRemoteStream(const FEngineKey& key);
    void removeRemoteStream(const FEngineKey& key);
    // An engine slot of clientId was cleared (its name after the engine prefix).
    void slotCleared(int clientId, const FGStr<wchar_t>& name);
    RemoteStreamList RemoteStreams();
    void updateStreamSlot(const FEngineKey& key, bool ended, FEngineDataHeader::SuggestedViewMode mode);
    bool sendDataToSlot(const FGStr<wchar_t>& name, FComSessionEngineDataHeader& header,
                        FRef<TFBinary<unsigned char>> data, bool firstOfGroup, bool lastOfGroup);
    void clearCompressorSlots(FReference<FComSession> session, const FList<FGStr<wchar_t>>& names);
    void setRecorderToStreams();
    void checkRecording();

    // --- control checks (FComSessionEngineControl.cpp) --------------------------
    // Read from the session's permission states; false without a session or
    // a permission manager. A target of 0 is the local client.
    //
    // Consent: any participant can write the local client's grants, so a
    // grant on this machine counts only when BeforeShareControl's handlers
    // leave its flag clear and either the local user's consent mark is set
    // or a handler is attached (the handler then decides). The handlers run
    // on the calling thread (the receiving thread for remote input and
    // stream creation) and must answer at once, without waiting for it.
    // Anyone can write its own CONTROL grant as well: the local desktop's
    // controller must also be one this process accepted (isAcceptedController).
    bool getClientControlAllowed(int controller, int target);
    bool isClientControlAllowed(int client);
    bool isAnyClientCotrolAllowed();
    bool isSharingDesktop(int client);
    bool isAnyClientSharingDesktop();
    // The local user's consent marks, set when this process makes or the
    // user accepts the grant, cleared when it ends.
    void SharingConsent(bool given) { m_sharingConsent.store(given); }
    bool SharingConsent() const { return m_sharingConsent.load(); }
    // Ending the control consent forgets the accepted controllers too.
    void ControlConsent(bool given);
    bool ControlConsent() const { return m_controlConsent.load(); }
    // The participants this process accepted as controllers of the local
    // desktop: the ones it granted CONTROL itself, or that held it when the
    // local user accepted the request. The local client and the session's
    // masters (as the server reports them) count as accepted as well, since
    // the master's settings grant control at a join.
    void AcceptedControllers(const FList<int>& clientIds);
    void addAcceptedController(int clientId);
    bool isAcceptedController(int clientId);

    // --- clipboard transfer (FComSessionEngineClipboard.cpp) ---------------------
    // Whether this client may exchange clipboards now: it shares and some
    // client may control it, or it may control and some client shares.
    virtual bool isClipboardAllowed();
    // On the caller's thread: waits for the previous transfer's thread, then
    // writes the parts for client on the clipboard thread.
    void sendClipboardData(int clientId, FRef<TFBinary<unsigned char>> data);
    void sendClipboardDataThreaded(int clientId, FRef<TFBinary<unsigned char>> data);
    // On the receiving thread: one part or acknowledgement slot of any owner.
    // Taken on a sharer under its own id while it is controlled, elsewhere
    // only from the sharer of a stream this client controls; any other is
    // left alone.
    void clipboardSlotUpdated(const FComSessionSlotKey& key);
    // Joins the clipboard thread of the last transfer.
    void waitForClipboardThread();
    // The bytes the incoming transfer holds now.
    int64_t IncomingClipboardBytes() const { return m_clipboardHeld.load(); }

    // --- who wrote a slot (FComSessionEngineProofs.cpp) ---------------------------
    // Another participant's engine slot counts only when its owner said on the
    // engine channel (whose sender the server sets) that it holds this value.
    // Names of owner held unproven, waiting for its notice.
    size_t UnprovenSlots(int owner) { return m_proofs.heldCount(owner); }

    // The id of the slot job that ends the group in flight; 0 when none.
    int PendingSlotJob() const { return m_pendingJob.load(); }

protected:
    // On the send thread: a send pass ended; the wait for the session's
    // signal timed out. Nothing by default.
    virtual void onSendPassEnded() {}
    virtual void onSendIdle() {}

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
    struct SharerNotes {
        std::deque<FEngineKey> removedKeys;
        bool badFrameLogged = false;
        bool framingLogged = false;
        bool capLogged = false;
        bool forgedLogged = false;
        long long answeredMs = -1000000000LL;
    };

    // True the first time the flag is raised for the client (for one log line).
    bool noteOnce(int clientId, bool SharerNotes::*flag);
    void sendThread();
    void try2SendFrame();
    void shutdownSendThread();
    void onGrabberChange(FEngineImageGrabber* grabber, FEngineChangeDetectedArgs& args);
    FRef<FComSessionEngineStream> takeLocalStream();
    // Unhooks a local stream that was taken out, clears its slots.
    void tearDown(FRef<FComSessionEngineStream> old, FReference<FComSession> session);
    void setPendingJob(int jobId);
    // Ends the group of the pending job once (by completion or give-up).
    bool finishPendingJob(int expected);
    void giveUpStalledGroup();
    void askForMissingVideos();
    // Whether a send pass would find anything to send, end or follow up;
    // from any thread: takes the service lock to copy the streams, then asks
    // them with it released.
    bool sendPassDue();
    bool isRemovedKey(const FEngineKey& key);
    // Under the service lock: the live stream of key; ended when the key was ended.
    FRef<FComSessionEngineRemoteStream> findRemoteStream(const FEngineKey& key, bool& ended);
    void addRemovedKey(const FEngineKey& key);
    FRef<FComSessionEngineRemoteStream> addRemoteStream(const FEngineKey& key);
    void discardFraming(int clientId, long waiting, int32_t length);
    // Proofs of own slots: the value one of them gets, sent to every other
    // participant (target 0) before it is written, unless it was already.
    void announceOwn(const std::vector<FEngineSlotProofs::Entry>& entries);
    void sendProofs(int target, const std::vector<FEngineSlotProofs::Entry>& entries, bool answer);
    void onProofsReceived(int clientId, const FComSessionEngineDataHeader& header,
                          const FRef<TFBinary<unsigned char>>& payload);
    void onProofsAsked(int clientId);
    // Whether owner proved the value its slot name holds now; an unproven
    // value is held (logged once per owner) and its owner asked.
    bool provenSlot(int owner, const FComSessionSlotKey& key, const TFComSessionSlot<FComSessionSlotKey>* slot,
                    bool consume);
    void askForProofs(int owner);
    void askForDueProofs();
    // The writer the part's value is proven by, 0 when none: on a sharer a
    // participant it accepted as controller, elsewhere the part's owner.
    int clipboardWriter(FComSession& session, const FComSessionSlotKey& key,
                        const TFComSessionSlot<FComSessionSlotKey>& slot);
    // The slot value sendDataToSlot writes, and the write itself.
    static TFBinary<unsigned char> engineSlotValue(const FGStr<wchar_t>& name, const FComSessionEngineDataHeader& header,
                                                   const FRef<TFBinary<unsigned char>>& data);
    bool writeEngineSlot(const FGStr<wchar_t>& name, const TFBinary<unsigned char>& value, bool firstOfGroup,
                         bool lastOfGroup);
    // Whether parts and acknowledgements under owner's id (the slot's owner
    // as the session reports it) are this client's to take.
    bool isClipboardPeer(FComSession& session, int owner);
    // On the receiving thread: acknowledges and delivers the incoming transfer.
    void completeTransfer(FReference<FComSession> session, int partsOwner);

    const Timing m_timing;
    FRef<FEngineRecorder> m_recorder;
    FRef<FComSessionEngineStream> m_localStream;
    RemoteStreamList m_remoteStreams;
    // Set when the service stops, cleared when it starts again; guarded by
    // the service lock, under which the list is emptied at the stop.
    bool m_remoteStreamsClosed = false;
    std::map<int, SharerNotes> m_sharers;  // guarded by the service lock

    // Serialises a send pass's writes with the teardown of the local stream.
    FThreadLock_T<pthread_mutex_t> m_sendLock;
    FThread_T<> m_sendThread;
    FThreadCondition_T<> m_shutdownSignal;
    FThreadCondition_T<> m_threadEndedSignal;
    FThreadCondition_T<> m_readyToSendSignal;

    bool m_bRecordingLocal = false;
    bool m_bRecordingOthers = false;
    FThreadLock_T<pthread_mutex_t> m_recordingLock;

    std::atomic<int> m_pendingJob{0};
    std::atomic<int> m_highestCompleted{0};
    std::atomic<long long> m_pendingSinceMs{0};

    // Held across an incoming part's handling: parts come with slot updates
    // on the receiving thread, and again with their writer's proofs, which a
    // direct peer connection may deliver on its own thread. Taken first,
    // before any session lock; the handlers it raises must not wait for a
    // thread that brings parts.
    FThreadLock_T<pthread_mutex_t> m_clipboardReceiveLock;
    FRef<FClipboardMerger> m_clipboardMerger;  // under m_clipboardReceiveLock
    std::atomic<int64_t> m_clipboardHeld{0};  // written on the receiving thread
    // Serialises the starts and joins of the clipboard thread.
    FThreadLock_T<pthread_mutex_t> m_clipboardStartLock;
    FThread_T<> m_clipboardThread;
    std::atomic<bool> m_sharingConsent{false};
    std::atomic<bool> m_firstPictureOut{false};  // set by try2SendFrame, raised after it
    std::atomic<bool> m_controlConsent{false};
    // Leaf lock: held for the set only.
    std::mutex m_controllersLock;
    std::set<int> m_acceptedControllers;  // under m_controllersLock
    FRef<FClipboardSplitterManager> m_splitters;
    FEngineSlotProofs m_proofs;
};

}  // namespace FSpace
