/*
 * Runs an automatic update on top of the session: a package and its detached signature are
 * downloaded, and the package is handed on only if the signature fits. startAutoUpdate queues both
 * and raises the begin; the downloader's events then reach the Downloader_ handlers, which tell
 * signatures from packages by id and raise AutoUpdateInfo notices. Ids, stored signature and held
 * notices are shared with the downloader's worker under m_oUpdateLock, which is not held while a
 * notice is raised. The last two methods give the session's log book as text.
 */
#include "FComDownloadSession.h"

#include <utility>

#include "FComSessionReaper.h"
#include "FEncDetachedSignature.h"

namespace FSpace {

namespace {

using UpdateGuard = std::lock_guard<std::mutex>;

// The session whose downloader handler runs on this thread, if any.
thread_local const FComDownloadSession* t_handlerSession = nullptr;

// Marks the thread as being inside a handler of this session, whichever way the handler is left.
// The previous value is put back, so nested scopes unwind. The pointer is only compared, so the
// scope may outlive a session released within its own handler.
class HandlerScope {
public:
    explicit HandlerScope(const FComDownloadSession* session) : m_previous(t_handlerSession)
    {
        t_handlerSession = session;
    }
    ~HandlerScope() { t_handlerSession = m_previous; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    const FComDownloadSession* m_previous;
};

// Compares exactly, case included. A shorter text fails at its own terminator, so nothing beyond
// its end is read: https:/ stops at index 7.
bool startsWith(const wchar_t* text, const wchar_t* prefix)
{
    if (text == nullptr) {
        return false;
    }
    for (; *prefix != 0; ++prefix, ++text) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

// The session threads call overrides: they start once the most-derived
// object is built, not in the session core's constructor.
FComSessionComponents deferredThreads(FComSessionComponents components)
{
    components.startThreads = false;
    return components;
}

}  // namespace

FComDownloadSession::FComDownloadSession(FRef<FComSessionPermissionManager> permissions,
                                         FComTransporter* transporter, TFBinary<unsigned char> signerKey,
                                         FSessionSettings& settings)
    : FComSession(permissions, settings, transporter, signerKey, deferredThreads(FComSessionComponents::production()))
{
    subscribeDownloader();
}

FComDownloadSession::FComDownloadSession(FRef<FComSessionPermissionManager> permissions,
                                         FComTransporter* transporter, TFBinary<unsigned char> signerKey,
                                         FSessionSettings& settings, const FComSessionComponents& components)
    : FComSession(permissions, settings, transporter, signerKey, deferredThreads(components))
{
    subscribeDownloader();
}

// Each add here needs its remove in the destructor; a delegate left behind could be called on a
// destroyed session.
void FComDownloadSession::subscribeDownloader()
{
    // No HTTP provider: the downloader makes its own client, which checks
    // certificates against the configured CA file.
    m_refDownloader = FRef<FComDownload>(new FComDownload());
    m_refDownloader->Completed.add(
        new FComDownload::CompletedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Completed));
    m_refDownloader->Failed.add(
        new FComDownload::FailedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Failed));
    m_refDownloader->Rejected.add(
        new FComDownload::RejectedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Rejected));
    m_refDownloader->Progress.add(
        new FComDownload::ProgessDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Progress));
    m_refDownloader->ProxyAuth.add(
        new FComDownload::ProxyAuthDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_ProxyAuth));
}

FComDownloadSession::~FComDownloadSession()
{
    // Before any override of ours or a derived class's goes away.
    stopSessionThreads();
    // Each remove waits for a raise in progress, so no handler runs on this
    // object once they have returned; the downloader's destructor then ends
    // its worker.
    m_refDownloader->Completed.remove(
        new FComDownload::CompletedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Completed));
    m_refDownloader->Failed.remove(
        new FComDownload::FailedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Failed));
    m_refDownloader->Rejected.remove(
        new FComDownload::RejectedDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Rejected));
    m_refDownloader->Progress.remove(
        new FComDownload::ProgessDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_Progress));
    m_refDownloader->ProxyAuth.remove(
        new FComDownload::ProxyAuthDelegate<FComDownloadSession>(this, &FComDownloadSession::Downloader_ProxyAuth));
    if (t_handlerSession == this) {
        // Released from a handler, on the downloader's own worker: the
        // downloader waits for that worker when it ends, so it ends on the
        // reaper's thread.
        FComSessionReaper::hand([downloader = std::move(m_refDownloader)]() mutable { downloader = nullptr; });
        return;
    }
    m_refDownloader = nullptr;
}

// Stays at the last id after the update has ended, and is -1 when the last start could not queue
// its package.
int32_t FComDownloadSession::UpdateDownloadId() const
{
    UpdateGuard guard(m_oUpdateLock);
    return m_iUpdateDownloadId;
}

// Puts .sig at the end of the path, ahead of a query or fragment: a location ending in /a.bin?v=1
// gives /a.bin.sig?v=1. Without a path it adds /.sig, so the suffix cannot become part of the host
// name.
FGStr<wchar_t> FComDownloadSession::signatureLocation(const wchar_t* location)
{
    FGStr<wchar_t> text(location != nullptr ? location : L"");
    const wchar_t* data = text.c_str();
    const long length = text.length();
    // Index after the first ://, which is 8 for an https location, so the scheme's own slashes do
    // not count as a path. Without a scheme it stays 0.
    long authority = 0;
    for (long i = 0; i + 2 < length; ++i) {
        if (data[i] == L':' && data[i + 1] == L'/' && data[i + 2] == L'/') {
            authority = i + 3;
            break;
        }
    }
    long pathEnd = length;
    bool hasPath = false;
    for (long i = authority; i < length; ++i) {
        if (data[i] == L'/') {
            hasPath = true;
        } else if (data[i] == L'?' || data[i] == L'#') {
            pathEnd = i;
            break;
        }
    }
    FGStr<wchar_t> out(FStrToken<wchar_t>(data, pathEnd));
    out.append(hasPath ? L".sig" : L"/.sig");
    if (pathEnd < length) {
        out.append(data + pathEnd);
    }
    return out;
}

int FComDownloadSession::addDownload(const wchar_t* location)
{
    FRef<FComDownload> downloader = m_refDownloader;
    if (!downloader) {
        return -1;
    }
    return downloader->addDownload(startsWith(location, L"https://") ? location : L"");
}

bool FComDownloadSession::startAutoUpdate(const wchar_t* location)
{
    {
        // Held across both queueings, so the handlers, which take it too,
        // cannot see an end of either before its id is recorded.
        UpdateGuard guard(m_oUpdateLock);
        int signatureId = -1;
        if (startsWith(location, L"https://")) {
            // Queued ahead of the package, because Downloader_Completed uses the signature it has
            // when the package completes and does not wait for a later one.
            signatureId = addDownload(signatureLocation(location).c_str());
            if (signatureId >= 1) {
                // Kept apart from m_iUpdateSignatureId: a new start overwrites that field while an
                // older signature may still be under way, whose events must not pass for a
                // package's.
                m_setSignatureIds.insert(signatureId);
            }
        }
        const int id = addDownload(location);
        // The signature may be queued already. Its id stays in the set, so its events are still
        // swallowed, and with m_iUpdateSignatureId at -1 its content is not stored.
        if (id < 1) {
            m_iUpdateDownloadId = -1;
            m_iUpdateSignatureId = -1;
            m_refUpdateSignature = nullptr;
            return false;
        }
        m_iUpdateDownloadId = id;
        m_iUpdateSignatureId = signatureId;
        m_refUpdateSignature = nullptr;
        // The downloader may end the update before the begin is raised
        // (a location it refuses ends at once): its notices wait for it.
        ++m_iBeginsPending;
    }
    AutoUpdateInfoArg arg;
    arg.kind = AutoUpdateBegin;
    arg.text = FGStr<wchar_t>(location != nullptr ? location : L"");
    AutoUpdateInfo.raise(this, arg);
    // Raises what was held, in order and outside the lock. The count drops only when the list is
    // found empty under the same lock, so a notice that comes in during a round waits for the next
    // one and cannot overtake.
    for (;;) {
        std::vector<AutoUpdateInfoArg> held;
        {
            UpdateGuard guard(m_oUpdateLock);
            if (m_vecHeldNotices.empty()) {
                --m_iBeginsPending;
                break;
            }
            held.swap(m_vecHeldNotices);
        }
        for (AutoUpdateInfoArg& notice : held) {
            AutoUpdateInfo.raise(this, notice);
        }
    }
    return true;
}

bool FComDownloadSession::isSignatureDownload(int id)
{
    UpdateGuard guard(m_oUpdateLock);
    return m_setSignatureIds.count(id) != 0;
}

// Looks up and forgets the id in one step. True tells the handler to stay silent, as the lack of a
// signature is reported once, by finishUpdate, when the package completes.
bool FComDownloadSession::signatureFailed(int id)
{
    UpdateGuard guard(m_oUpdateLock);
    return m_setSignatureIds.erase(id) != 0;
}

void FComDownloadSession::Downloader_Completed(FComDownload*, FComDownload::CompletedArg& arg)
{
    HandlerScope scope(this);
    FRef<TFBinary<unsigned char>> signature;
    {
        UpdateGuard guard(m_oUpdateLock);
        if (m_setSignatureIds.erase(arg.id) != 0) {
            if (arg.id == m_iUpdateSignatureId) {
                m_refUpdateSignature = std::move(arg.content);
            }
            return;
        }
        // A package that a newer start has replaced is dropped without a notice.
        if (arg.id != m_iUpdateDownloadId) {
            return;
        }
        // One signature serves one package. The lock ends with this block, as finishUpdate goes on
        // to raiseAutoUpdateInfo, which takes it again.
        signature = std::move(m_refUpdateSignature);
        m_refUpdateSignature = nullptr;
    }
    FRef<TFBinary<unsigned char>> package = std::move(arg.content);
    arg.content = nullptr;
    finishUpdate(package, signature);
}

void FComDownloadSession::finishUpdate(FRef<TFBinary<unsigned char>> package,
                                       FRef<TFBinary<unsigned char>> signature)
{
    // The null tests come first, so a missing signature counts as a failed check and neither
    // reference is followed while empty.
    const bool valid = package && signature &&
                       fEncCheckDetachedSignature(package->Data(), package->Size(), signature->Data(),
                                                  signature->Size()) == FEncSignatureCheck::Valid;
    AutoUpdateInfoArg info;
    if (valid) {
        info.kind = AutoUpdateFinished;
        info.data = std::move(package);
    } else {
        // Fails closed: the unconfirmed bytes go nowhere.
        package = nullptr;
        info.kind = AutoUpdateFailed;
        info.reason = SignatureCheckFailed;
        info.text = FGStr<wchar_t>(SignatureCheckFailedText);
    }
    raiseAutoUpdateInfo(info);
}

void FComDownloadSession::Downloader_Failed(FComDownload*, FComDownload::FailedArg& arg)
{
    HandlerScope scope(this);
    if (signatureFailed(arg.id)) {
        return;
    }
    AutoUpdateInfoArg info;
    info.kind = AutoUpdateFailed;
    info.text = arg.text;
    info.reason = arg.code;
    raiseAutoUpdateInfo(info);
}

void FComDownloadSession::Downloader_Rejected(FComDownload*, FComDownload::FailedArg& arg)
{
    HandlerScope scope(this);
    if (signatureFailed(arg.id)) {
        return;
    }
    AutoUpdateInfoArg info;
    info.kind = AutoUpdateRejected;
    info.text = arg.text;
    info.reason = arg.code;
    raiseAutoUpdateInfo(info);
}

void FComDownloadSession::Downloader_Progress(FComDownload*, FComDownload::ProgressArg& arg)
{
    HandlerScope scope(this);
    if (arg.total <= 0 || arg.received < 0 || isSignatureDownload(arg.id)) {
        return;
    }
    AutoUpdateInfoArg info;
    info.kind = AutoUpdateProgress;
    // The low 32 bits, as the argument carries them.
    info.total = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(arg.total)));
    // For example, 5,000,000,000 bytes arrive as 705,032,704; above 2,147,483,647 the figures no
    // longer give the real size.
    info.received = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(arg.received)));
    raiseAutoUpdateInfo(info);
}

void FComDownloadSession::Downloader_ProxyAuth(FComDownload*, FComDownload::ProxyAuthArg&)
{
    // Left as the downloader filled it in: a proxy that keeps asking ends the
    // download as rejected (407).
}

void FComDownloadSession::raiseAutoUpdateInfo(AutoUpdateInfoArg& arg)
{
    {
        UpdateGuard guard(m_oUpdateLock);
        // Tested under the lock that startAutoUpdate holds when it finds the list empty, so a
        // notice is either held and raised there or comes after that point and is raised here.
        if (m_iBeginsPending > 0) {
            m_vecHeldNotices.push_back(arg);
            return;
        }
    }
    AutoUpdateInfo.raise(this, arg);
}

// One CR LF ended line per log entry, the last included. No log book and an empty error list both
// give No Error.
FGStr<wchar_t> FComDownloadSession::getSessionErrorStr()
{
    FRef<FLogBook> book = LogBook();
    if (!book) {
        return FGStr<wchar_t>(L"No Error");
    }
    const FLogLastErrors errors = book->getLastErrors();
    if (errors.isEmpty()) {
        return FGStr<wchar_t>(L"No Error");
    }
    FMStr<wchar_t> text;
    for (const auto& entry : errors) {
        // Byte by byte widened.
        text.appendValueOf(entry->toString().c_str());
        text.appendValueOf(L"\r\n");
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(text));
}

bool FComDownloadSession::getSessionTransferLog(FGStr<wchar_t>& text)
{
    FRef<FLogBook> book = LogBook();
    if (!book) {
        // text is left as it was.
        return false;
    }
    return book->getSessionTransferLog(text);
}

}  // namespace FSpace
