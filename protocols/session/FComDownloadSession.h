#pragma once

// The session layer that fetches a required update package and reports each
// step through AutoUpdateInfo, plus the session's error text and transfer
// log. Installing is not done here.
//
// Transport and checking: a package is fetched over https only (any other
// location fails as one no request can be built from), and it is reported
// as finished only after the detached signature beside it (the location with
// ".sig" added to its path: the raw PKCS #1 v1.5 SHA-1 signature, as long as
// the key's modulus) has been checked over its bytes under the update-signing
// key setting. Every failure of that check fails closed: the bytes are dropped
// and the download ends as failed with reason -5.
//
// Threads: startAutoUpdate and addDownload on any thread; the Downloader_
// handlers run on the downloader's thread and raise AutoUpdateInfo there,
// synchronously (kind 1 on the caller of startAutoUpdate).
//
// Construction: the session core's keep-alive and ready-to-send threads call
// overrides, so they do not start in the constructors here; the most-derived
// class calls startSessionThreads() as the last step of its constructor (and
// stopSessionThreads() first thing in its destructor).
//
// Locks: m_oUpdateLock guards the update and signature records; it is taken
// alone and never held while an event is raised or the downloader is called
// back into.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "FComDownload.h"
#include "FComSession.h"

namespace FSpace {

class FComDownloadSession : public FComSession {
public:
    enum AutoUpdateKind : int32_t {
        AutoUpdateBegin = 1,
        AutoUpdateProgress = 2,
        AutoUpdateFinished = 3,
        AutoUpdateFailed = 4,
        AutoUpdateRejected = 5,
    };

    // Reason and text of a package whose signature could not be confirmed.
    static constexpr int32_t SignatureCheckFailed = -5;
    static constexpr const wchar_t* SignatureCheckFailedText = L"Update signature check failed";

    struct AutoUpdateInfoArg {
        // 1 begin, 2 progress, 3 finished, 4 failed, 5 rejected.
        int32_t kind = 0;
        // Kind 1: the location; kinds 4 and 5: the downloader's error text.
        FGStr<wchar_t> text;
        // Kinds 4 and 5: the downloader's reason code.
        int32_t reason = 0;
        // Kind 3: the whole package; a subscriber may take it over.
        FRef<TFBinary<unsigned char>> data;
        // Kind 2: the low 32 bits of the downloader's counts.
        int32_t total = 0;
        int32_t received = 0;
    };

    template <class T>
    using AutoUpdateInfoDelegate = FEventDelegate<T, FComDownloadSession, AutoUpdateInfoArg>;

    FComDownloadSession(FRef<FComSessionPermissionManager> permissions, FComTransporter* transporter,
                        TFBinary<unsigned char> signerKey, FSessionSettings& settings);
    FComDownloadSession(const FComDownloadSession&) = delete;
    FComDownloadSession& operator=(const FComDownloadSession&) = delete;
    // Unsubscribes from the downloader (waiting for a handler in progress on
    // another thread), then releases it, which waits for its worker to end;
    // when the last reference goes in an AutoUpdateInfo handler on that
    // worker, the downloader is released on the reaper's thread.
    ~FComDownloadSession() override;

    FEvent<FComDownloadSession, AutoUpdateInfoArg> AutoUpdateInfo{true};

    // Queues the package and its signature; raises kind 1 with the location
    // and returns true, or returns false (nothing raised) when the downloader
    // gave no id.
    bool startAutoUpdate(const wchar_t* location);
    // Queues one download collected in memory and returns the downloader's id.
    // A location that is not "https://" is queued as an empty one, so that it
    // fails on the downloader's thread as an invalid URL (-3).
    int addDownload(const wchar_t* location);

    // The log book's last errors, each followed by CR LF; "No Error" when
    // there are none or the session has no log book.
    FGStr<wchar_t> getSessionErrorStr();
    // The log book's transfer log appended to text; false, text untouched,
    // without a log book or when it keeps none.
    bool getSessionTransferLog(FGStr<wchar_t>& text);

    // Downloader handlers (downloader's thread).
    void Downloader_Completed(FComDownload* downloader, FComDownload::CompletedArg& arg);
    void Downloader_Failed(FComDownload* downloader, FComDownload::FailedArg& arg);
    void Downloader_Rejected(FComDownload* downloader, FComDownload::FailedArg& arg);
    void Downloader_Progress(FComDownload* downloader, FComDownload::ProgressArg& arg);
    void Downloader_ProxyAuth(FComDownload* downloader, FComDownload::ProxyAuthArg& arg);

    // The signature's location: ".sig" added to the path, before any query or
    // fragment; a location without a path gets "/.sig".
    static FGStr<wchar_t> signatureLocation(const wchar_t* location);

protected:
    // The same with the session core's components (tests' timing, packager);
    // their startThreads is ignored, as above.
    FComDownloadSession(FRef<FComSessionPermissionManager> permissions, FComTransporter* transporter,
                        TFBinary<unsigned char> signerKey, FSessionSettings& settings,
                        const FComSessionComponents& components);

    int32_t UpdateDownloadId() const;
    FRef<FComDownload> Downloader() const { return m_refDownloader; }

private:
    void subscribeDownloader();
    void raiseAutoUpdateInfo(AutoUpdateInfoArg& arg);
    // True when the id is a signature download, which raises nothing itself.
    bool isSignatureDownload(int id);
    // Drops a signature download that failed; true when id was one.
    bool signatureFailed(int id);
    // Kind 3 with the bytes when the signature matches, else kind 4 (-5).
    void finishUpdate(FRef<TFBinary<unsigned char>> package, FRef<TFBinary<unsigned char>> signature);

    FRef<FComDownload> m_refDownloader;

    mutable std::mutex m_oUpdateLock;
    // Guarded by m_oUpdateLock.
    int32_t m_iUpdateDownloadId = -1;
    int32_t m_iUpdateSignatureId = -1;
    FRef<TFBinary<unsigned char>> m_refUpdateSignature;
    // Signature downloads not yet ended, of this update and earlier ones.
    std::set<int> m_setSignatureIds;
    // Begin notices queued but not yet raised, and what the downloader
    // reported meanwhile: raised after the begin, never before it.
    int m_iBeginsPending = 0;
    std::vector<AutoUpdateInfoArg> m_vecHeldNotices;
};

}  // namespace FSpace
