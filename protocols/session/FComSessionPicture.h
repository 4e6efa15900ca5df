#pragma once

// Named pictures between the participants of a session, camera video and
// microphone sound. Two ways out, chosen by the fast-mode switch:
// - slot mode: each picture name is a service slot of the sender, written
//   as an unpaced binary value; receivers hear an announcement
//   (PictureNotified), ask for the bytes (requestPicture), hear them arrive
//   (PictureReceived, or UnknownReceived when no codec of the list reads
//   them) and decode them (getPicture);
// - fast mode: every picture is a fast video package; a receiver keeps the
//   latest one per client under the name "H264:FRAME#F".
// Sound is only received: service slots of sample type 1, or fast sound
// packages kept per client under "MIC".
//
// Picture value (slot value and fast video payload alike): the picture
// bytes, then the codec's 16-byte GUID as it lies in memory. A fast package
// of exactly four zero bytes clears the sender's video (or sound).
//
// Threads: sendPicture and canSendPicture on the camera's thread, flushes
// on the ready-to-send thread (or any thread that reports room), received
// slots and fast packages on the receiving threads, job completions on the
// thread that drains the send buffers. The service lock (the base's)
// guards the cache, the pending writes, the codec list and the latest
// video and sound; under it only the codecs' Guid() and clone() and the
// session's isCompleted are called. Hooks and events run without it, each
// event's handlers under that event's own lock.

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FComSessionService.h"
#include "FEncPicture.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeString.h"

namespace FSpace {

template <class I, class S>
struct PictureArg_T {
    I iClientId{};
    S strName;  // empty: every picture of the client
};

template <class I, class S>
struct SoundArg_T {
    I iClientId{};
    S strName;
};

class FComSessionPicture : public FComSessionService {
public:
    using Codec = FEncPicture<TFEncColorRgb<unsigned char>>;
    using CodecList = FList<FRef<Codec>>;
    using PictureArg = PictureArg_T<int, FGStr<wchar_t>>;
    using SoundArg = SoundArg_T<int, FGStr<wchar_t>>;

    static const FGUID Guid;
    // The names under which the latest fast video and sound of a client are kept.
    static constexpr const wchar_t* FastVideoName = L"H264:FRAME#F";
    static constexpr const wchar_t* FastSoundName = L"MIC";
    static constexpr int PictureSample = 0;
    static constexpr int SoundSample = 1;
    // The codec GUID that ends every picture value.
    static constexpr long GuidSize = 16;
    // The shortest received values that say anything.
    static constexpr long MinPictureValue = GuidSize + 1;
    static constexpr long MinSoundValue = 13;
    // The clients whose latest fast video (and sound) are kept; a package of
    // a further client is dropped, so no peer can make the maps grow without
    // end by naming ever new clients.
    static constexpr size_t MaxFastClients = 4096;

    struct CacheEntry {
        FRef<TFBinary<unsigned char>> bytes;  // the service's own copy
        FGUID codec;                          // cleared: no codec
        int index = 0;                        // for the fast video package
    };

    template <class T>
    using PictureNotifiedDelegate = FEventDelegate<T, FComSessionPicture, PictureArg>;
    template <class T>
    using PictureReceivedDelegate = FEventDelegate<T, FComSessionPicture, PictureArg>;
    template <class T>
    using PictureClearedDelegate = FEventDelegate<T, FComSessionPicture, PictureArg>;
    template <class T>
    using UnknownReceivedDelegate = FEventDelegate<T, FComSessionPicture, PictureArg>;
    template <class T>
    using SoundNotifiedDelegate = FEventDelegate<T, FComSessionPicture, SoundArg>;
    template <class T>
    using SoundReceivedDelegate = FEventDelegate<T, FComSessionPicture, SoundArg>;
    template <class T>
    using SoundClearedDelegate = FEventDelegate<T, FComSessionPicture, SoundArg>;

    // codecs: those this service can decode, searched in list order.
    FComSessionPicture(CodecList codecs, bool fastMode);
    ~FComSessionPicture() override;

    // Sending --------------------------------------------------------------------------
    // Always true. Puts a copy of the picture into the cache (replacing one
    // of the same name, which keeps its place); empty bytes ask the
    // receivers to remove it. Fast mode flushes at once, slot mode at the
    // next ready-to-send report.
    bool sendPicture(const wchar_t* name, TFBinary<unsigned char>& bytes, const FGUID& codec, int index);
    // Whether a new picture of the name may be given now: fast mode asks the
    // session's video queue; slot mode whether the last picture of the name
    // has left the cache and its write the send buffers (a recorded write
    // whose job is found done is forgotten and answers false once). False
    // without a session.
    bool canSendPicture(const wchar_t* name);
    // Takes the whole cache out and sends it; without a session the cache
    // stays. A picture equal to the last one of its name goes out as well.
    // A write the session refuses is not tried again. Flushes run
    // one at a time: one that finds another under way returns at once and
    // the running one sends its pictures too, in cache order.
    void sendCache();
    // The session's sendVideoData (the bytes are sealed in place); false
    // without a session.
    bool sendFastH264(TFBinary<unsigned char>& bytes, int index);
    // The four-byte clear marker as a video package.
    bool clearFastH264();
    bool FastMode() const;

    // Receiving ------------------------------------------------------------------------
    // Asks the session for the bytes of the client's picture slot (manual
    // request); false without a session.
    bool requestPicture(int clientId, const wchar_t* name);
    // "H264:FRAME#F" and "MIC": the latest fast package of the client,
    // shared; otherwise, and when there is none, a copy of the client's
    // binary service slot (name, sample type). Empty when nothing is there.
    FRef<TFBinary<unsigned char>> getBytes(const int& clientId, const wchar_t* name, int sampleType);
    // The picture decoded by a clone of the codec its GUID names; empty when
    // there are no bytes, no such codec, or the codec cannot read them.
    FRef<Codec> getPicture(const int& clientId, const wchar_t* name);

    // Keys: the name (empty for null), "#", the sample type in decimal.
    static FGStr<wchar_t> encodeKey(const wchar_t* name, int sampleType);
    // Splits at the last "#": the name before it, the number after it (an
    // optional "-" and the digits up to the first non-digit; none gives 0,
    // and a number beyond int stops at its bound). False, outputs as they
    // were, for a null or empty key and one without "#".
    static bool decodeKey(const wchar_t* key, FGStr<wchar_t>& name, int& sampleType);
    // The picture value of the bytes and the codec GUID.
    static TFBinary<unsigned char> pictureValue(const TFBinary<unsigned char>& bytes, const FGUID& codec);

    // Service hooks --------------------------------------------------------------------
    void onSessionClientJoined(const int& /*clientId*/) override {}
    void onSessionClientUpdated(const int& /*clientId*/) override {}
    // PictureCleared with an empty name; the client's latest fast video and
    // sound stay readable.
    void onSessionClientLeft(const int& clientId) override;
    void onSessionDataNotification(const int& /*clientId*/, int /*channel*/, long /*length*/) override {}
    void onChannelDataNotification(int /*clientId*/, long /*length*/) override {}
    void onSessionJobCompleted(const int& jobId) override;
    void onReadyToSend() override;
    // On becoming running, fast mode stays on only when the server supports
    // fast packages; it never comes back on.
    void onServiceStateChange(StateType state) override;
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override;
    void onFastPackageReceived(unsigned int kind, int clientId, const unsigned char* data,
                               unsigned int length) override;
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }

    // Each raises the event of the same name with {clientId, name}.
    virtual void onPictureNotified(const int& clientId, const wchar_t* name);
    virtual void onPictureReceived(const int& clientId, const wchar_t* name);
    // Raises UnknownReceived.
    virtual void onBytesReceived(const int& clientId, const wchar_t* name);
    virtual void onPictureCleared(const int& clientId, const wchar_t* name);
    virtual void onSoundNotified(const int& clientId, const wchar_t* name);
    virtual void onSoundReceived(const int& clientId, const wchar_t* name);
    virtual void onSoundCleared(const int& clientId, const wchar_t* name);

    FEvent<FComSessionPicture, PictureArg> PictureNotified{true};
    FEvent<FComSessionPicture, PictureArg> PictureReceived{true};
    FEvent<FComSessionPicture, PictureArg> PictureCleared{true};
    FEvent<FComSessionPicture, PictureArg> UnknownReceived{true};
    FEvent<FComSessionPicture, SoundArg> SoundNotified{true};
    FEvent<FComSessionPicture, SoundArg> SoundReceived{true};
    FEvent<FComSessionPicture, SoundArg> SoundCleared{true};

private:
    using Latest = std::map<int, FRef<TFBinary<unsigned char>>>;

    // Under the service lock: a clone of the first codec whose GUID is the
    // value's tail; empty when none matches.
    FRef<Codec> codecFor(const TFBinary<unsigned char>& value);
    // Stores a copy of the payload as the client's latest; false when the
    // map is full of other clients.
    bool keepLatest(Latest& latest, int clientId, const unsigned char* data, unsigned int length);
    // Sends pictures taken out of the cache through the session.
    void sendEntries(FComSession& session, std::vector<std::pair<std::wstring, CacheEntry>>& taken);
    void raisePicture(FEvent<FComSessionPicture, PictureArg>& event, int clientId, const wchar_t* name);
    void raiseSound(FEvent<FComSessionPicture, SoundArg>& event, int clientId, const wchar_t* name);

    CodecList m_codecs;
    std::map<std::wstring, int> m_pending;  // slot key name -> job id
    // Names in order of first insertion, each with its entry.
    std::vector<std::pair<std::wstring, CacheEntry>> m_cache;
    Latest m_latestVideo;
    Latest m_latestSound;
    // Read without the service lock: it changes only on the way to running,
    // under the base's state lock.
    std::atomic<bool> m_bFastMode{false};
    bool m_bFullLogged = false;
    bool m_bFlushing = false;  // a flush is sending
};

}  // namespace FSpace
