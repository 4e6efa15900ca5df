/*
 * Builds the client session from its settings and takes it as far as connecting once the server
 * list is ready. The settings become a permission policy, a set of transporters and a signer key
 * before any base class is constructed, because the base constructor takes all three. Afterwards
 * two events drive the code here: a retrieved server list leads to connectServer, and a required
 * update leads to a rewritten location and startAutoUpdate. Number, name, password, reservation
 * and log book are copied in or out under the session lock, which is released before anything is
 * called with them.
 */
#include "FComExtendedSession.h"

#include <cwchar>

#include "CNSLog.h"
#include "FComHttpCurl.h"
#include "FComSessionPermissionKmo.h"
#include "FComTransporterChunkedHttp.h"
#include "FComTransporterHttp.h"
#include "FComTransporterTcp.h"
#include "FEncSettings.h"
#include "FLogFile.h"
#include "FLogMem.h"
#include "FSysInfoPaths.h"
#include "FSysVersionInfo.h"

namespace FSpace {

namespace {

// The receive time-out of the HTTP-family transporters, in seconds.
constexpr int HttpReceiveTimeout = 25;
// The two time-outs of the TCP transporters, in seconds.
constexpr int TcpTimeout = 30;

// Maps a null pointer to an empty text, so ClientName and ClientPassword accept null and clear the
// stored value.
FGStr<wchar_t> extendedText(const wchar_t* text) { return text != nullptr ? FGStr<wchar_t>(text) : FGStr<wchar_t>(); }

// Builds the plain and chunked HTTP and HTTPS transporters alike: they differ only in T and the
// name, and each gets an FComHttpChunked of its own. The result is a raw pointer that
// sessionTransporters wraps in an FRef at once.
template <class T>
FComTransporter* httpTransporter(const char* name)
{
    return new T(FRef<FComHttpBase>(new FComHttpChunked()), nullptr, name, FComHttpRequest::VersionDefault,
                 HttpReceiveTimeout);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

FComExtendedSession::Prepared FComExtendedSession::prepare(FSessionSettings& settings)
{
    // Static, because it runs while the constructor's arguments are evaluated and no session
    // exists yet. The transporters are built from the filtered set in prepared.allowed, not from
    // the raw setting, so a setting that disables everything still yields transporters.
    Prepared prepared;
    prepared.permissions = FRef<FComSessionPermissionManager>(new FComSessionPermissionManagerKmo(settings.bRemoteClient));
    prepared.allowed = allowedTransports(settings.iDisabledProtocols);
    // LogVerbose is static: building a second session with another setting changes it for the
    // first one too.
    FComHttpBase::LogVerbose.store(settings.bVerboseTransporterLog);
    prepared.transporter = new FComTransporterAggregator(
        sessionTransporters(prepared.allowed, settings.bFastHttp, settings.bFastHttps));
    prepared.signerKey = getSignerKey(settings);
    return prepared;
}

FComExtendedSession::FComExtendedSession(const wchar_t* name, bool startedAsClient, FSessionSettings& settings)
    : FComExtendedSession(name, startedAsClient, settings, FComSessionComponents::production())
{
}

// The call to prepare is an argument of the next constructor, so its results exist before the base
// is initialised; filling members here would come too late for that.
FComExtendedSession::FComExtendedSession(const wchar_t*, bool startedAsClient, FSessionSettings& settings,
                                         const FComSessionComponents& components)
    : FComExtendedSession(startedAsClient, settings, prepare(settings), components)
{
}

FComExtendedSession::FComExtendedSession(bool startedAsClient, FSessionSettings& settings, Prepared prepared,
                                         const FComSessionComponents& components)
    : FComDownloadSession(prepared.permissions, prepared.transporter, prepared.signerKey, settings, components),
      m_bStartedAsClient(startedAsClient),
      m_uAllowedTransports(prepared.allowed)
{
    // Both handlers are added before the threads start, so no event raised from those threads can
    // find them missing.
    SessionUpdateRequired.add(new SessionUpdateRequiredDelegate<FComExtendedSession>(
        this, &FComExtendedSession::onSessionUpdateRequired));
    ConnectionChange.add(new FEventDelegate<FComExtendedSession, FComSession, ConnectionChangeArg>(
        this, &FComExtendedSession::onSessionConnectionChange));
    // The session threads call overrides: they start once the most-derived
    // object is built, here unless a derived class said it starts them itself.
    if (components.startThreads) {
        startSessionThreads();
    }
}

FComExtendedSession::~FComExtendedSession()
{
    // No session thread may call an override once this part goes.
    stopSessionThreads();
    // The events belong to the base part, which outlives this one, so the handlers must go before
    // this part is destroyed. Each delegate is built again from the same object and method as in
    // the constructor; keep the two places in step.
    SessionUpdateRequired.remove(new SessionUpdateRequiredDelegate<FComExtendedSession>(
        this, &FComExtendedSession::onSessionUpdateRequired));
    ConnectionChange.remove(new FEventDelegate<FComExtendedSession, FComSession, ConnectionChangeArg>(
        this, &FComExtendedSession::onSessionConnectionChange));
}

// ---------------------------------------------------------------------------
// Transports and key

uint32_t FComExtendedSession::allowedTransports(int32_t disabledProtocols)
{
    // Bits above the lowest three are dropped. For 10 (binary 1010) the mask leaves 2, so only
    // HTTPS is disabled and the result is 7 & ~2 = 5, HTTP and TCP.
    const uint32_t disabled = static_cast<uint32_t>(disabledProtocols) & TransportAll;
    if (disabled == 0) {
        return TransportAll;
    }
    // Disabling everything counts as disabling nothing, so the result is never 0 and a session has
    // at least one transporter. Both 7 and -1 end here, as -1 & 7 is 7; the log shows the value
    // before masking.
    if (disabled == TransportAll) {
        CNSLog("Ignoring setting of iDisabledProtocols: 0x%x, cannot disable all protocols ",
               static_cast<unsigned int>(disabledProtocols));
        return TransportAll;
    }
    if ((disabled & TransportHttp) != 0) {
        CNSLog("HTTP connections disabled");
    }
    if ((disabled & TransportHttps) != 0) {
        CNSLog("HTTPS connections disabled");
    }
    if ((disabled & TransportTcp) != 0) {
        CNSLog("TCP Socket connections disabled");
    }
    return TransportAll & ~disabled;
}

FComTransporterAggregator::Children FComExtendedSession::sessionTransporters(uint32_t allowed, bool fastHttp,
                                                                             bool fastHttps)
{
    // The order of the add calls is significant: TCP comes first, then HTTPS, then HTTP. With
    // everything allowed and both fast flags set there are six children, with both clear four.
    FComTransporterAggregator::Children children;
    if ((allowed & TransportTcp) != 0) {
        children.add(FRef<FComTransporter>(new FComTransporterSocket(false, TcpTimeout, TcpTimeout)));
        children.add(FRef<FComTransporter>(new FComTransporterSocket(false, TcpTimeout, TcpTimeout)));
    }
    if ((allowed & TransportHttps) != 0) {
        // The fast variant is added ahead of the plain one, not in its place, so the plain
        // transporter remains as a further entry.
        if (fastHttps) {
            children.add(FRef<FComTransporter>(httpTransporter<FComTransporterChunkedHttps>("Fast HTTPS")));
        }
        children.add(FRef<FComTransporter>(httpTransporter<FComTransporterHttps>("HTTPS")));
    }
    if ((allowed & TransportHttp) != 0) {
        if (fastHttp) {
            children.add(FRef<FComTransporter>(httpTransporter<FComTransporterChunkedHttp>("Fast HTTP")));
        }
        children.add(FRef<FComTransporter>(httpTransporter<FComTransporterHttp>("HTTP")));
    }
    return children;
}

FComTransporterAggregator* FComExtendedSession::createSessionTransporter(uint32_t allowed, bool fastHttp,
                                                                         bool fastHttps, bool verbose)
{
    // The aggregator given to the base at construction is not replaced here. After this call
    // AllowedTransports() describes the returned aggregator, which the caller must hand on.
    m_uAllowedTransports.store(allowed);
    FComHttpBase::LogVerbose.store(verbose);
    return new FComTransporterAggregator(sessionTransporters(allowed, fastHttp, fastHttps));
}

TFBinary<unsigned char> FComExtendedSession::getSignerKey(FSessionSettings& settings)
{
    if (!settings.strSigningKey.isEmpty()) {
        // Narrowed first: each wide character keeps its low byte.
        FGStr<wchar_t> narrowed;
        // A character such as 0x0141 becomes 0x41, the letter A, and then counts as a hexadecimal
        // digit. One whose low byte is 0, such as 0x0100, turns into an empty text and adds
        // nothing.
        for (const wchar_t* p = settings.strSigningKey.c_str(); *p != 0; ++p) {
            const wchar_t low[2] = {static_cast<wchar_t>(static_cast<unsigned char>(*p)), 0};
            narrowed.append(low);
        }
        CNSLog("Using customized signer key");
        return decodeHexText(narrowed.c_str());
    }
    CNSLog("Using default signer key");
    const std::string builtIn = FEncSettings::signerKeyText();
    FGStr<wchar_t> wide;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
    // different wide character where char is signed.
    for (const char c : builtIn) {
        const wchar_t unit[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
        wide.append(unit);
    }
    return decodeHexText(wide.c_str());
}

// ---------------------------------------------------------------------------
// Identity and user data

int FComExtendedSession::ID() const
{
    // Guard needs a non-const session, hence the cast; the getter changes nothing but the lock.
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_iSessionNumber;
}

void FComExtendedSession::ID(int number)
{
    Guard guard(*this);
    m_iSessionNumber = number;
}

FGStr<wchar_t> FComExtendedSession::ClientName() const
{
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_strClientName;
}

void FComExtendedSession::ClientName(const wchar_t* name)
{
    // The copy is made before the lock is taken, so the lock covers just the assignment.
    const FGStr<wchar_t> text = extendedText(name);
    Guard guard(*this);
    m_strClientName = text;
}

void FComExtendedSession::ClientPassword(const wchar_t* password)
{
    const FGStr<wchar_t> text = extendedText(password);
    Guard guard(*this);
    m_strClientPassword = text;
}

bool FComExtendedSession::JoinAsModerator() const
{
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_oReservation.bModerator;
}

void FComExtendedSession::setVersionInfo(FGStr<wchar_t> version, FGStr<wchar_t> revision)
{
    // An empty argument means "keep what is there", so version and revision can be set in separate
    // calls.
    if (!version.isEmpty()) {
        m_strVersion = version;
    }
    if (!revision.isEmpty()) {
        m_strSourceRevision = revision;
    }
}

FGStr<wchar_t> FComExtendedSession::getVersionInfo()
{
    // Empty stands for "not set": the first read stores the default, and later reads return that
    // stored text until setVersionInfo replaces it.
    if (m_strVersion.isEmpty()) {
        m_strVersion = FGStr<wchar_t>(DefaultVersion);
    }
    return m_strVersion;
}

FGStr<wchar_t> FComExtendedSession::getSourceRevision()
{
    if (m_strSourceRevision.isEmpty()) {
        m_strSourceRevision = FGStr<wchar_t>(DefaultSourceRevision);
    }
    return m_strSourceRevision;
}

void FComExtendedSession::UseOpusCodec(bool use) { setUseOpusCodec(use); }

void FComExtendedSession::raiseJoinError()
{
    // The error is read at this moment, so LastJoinError must be set before the call.
    ErrorArg arg;
    arg.operation = m_iLastJoinError.load();
    arg.reason = 1;
    Error.raise(this, arg);
}

// ---------------------------------------------------------------------------
// Connection

void FComExtendedSession::onSessionConnectionChange(FComSession* session, ConnectionChangeArg& arg)
{
    if (arg.connection != ConnectionServerListRetrieved || session == nullptr) {
        return;
    }
    // The number is copied out so that connectServer runs without the session lock.
    int number = 0;
    {
        Guard guard(*this);
        number = m_iSessionNumber;
    }
    bool connected = false;
    // Numbers start at 1: 42 is passed as the text "42", while 0 or the initial -1 means no number
    // and passes null.
    if (number >= 1) {
        FGStr<wchar_t> text;
        text.appendValueOf(number);
        connected = session->connectServer(text.c_str());
    } else {
        connected = session->connectServer(nullptr);
    }
    if (!connected) {
        // An event handler has no result to return, so a refused connect is reported through the
        // error hook.
        onSessionError(16, 1, nullptr);
    }
}

void FComExtendedSession::ForceDisconnect()
{
    // Data and state are settled before the notifications, so whoever is told of the change
    // already finds the session offline. The qualified call runs the core's version even if a
    // derived class overrides it.
    releaseSessionData();
    updateState(StateDisconnected);
    FComSession::onSessionConnectionChange(ConnectionDisconnected, 0, nullptr);
    onServerDisconnected(false);
}

bool FComExtendedSession::takeOverRedirectingValues(FComExtendedSession* old)
{
    if (old == nullptr || old == this) {
        return true;
    }
    // The old session's lock is taken and released inside Reservation() before this one's is
    // taken. Holding both could deadlock two sessions that take over from each other.
    const FComJoinEvaluator::sReservation previous = old->Reservation();
    {
        Guard guard(*this);
        m_oReservation.bModerator = previous.bModerator;
    }
    // Only a participant's id moves across; for the other kinds the moderator flag is all that is
    // taken over.
    if (previous.iKind == FComJoinEvaluator::sReservation::Participant) {
        setParticipant(previous.strReservationId);
    }
    return true;
}

FGStr<wchar_t> FComExtendedSession::rewriteUpdateLocation(const wchar_t* location)
{
    FGStr<wchar_t> out;
    if (location == nullptr) {
        return out;
    }
    // Every "exe" becomes "app", case-sensitive, left to right.
    FMStr<wchar_t> text;
    // Replaced text is not scanned again: "exexe" gives "appxe". The tests run left to right and
    // stop at the first mismatch, so nothing past the terminating zero is read.
    for (const wchar_t* p = location; *p != 0;) {
        if (p[0] == L'e' && p[1] == L'x' && p[2] == L'e') {
            text.appendValueOf(L"app");
            p += 3;
        } else {
            const wchar_t unit[2] = {*p, 0};
            text.appendValueOf(unit);
            ++p;
        }
    }
    out = FGStr<wchar_t>(FStrToken<wchar_t>(text));
    // The package travels over TLS only.
    if (std::wcsncmp(out.c_str(), L"http://", 7) == 0) {
        FGStr<wchar_t> secure(L"https://");
        secure.append(out.c_str() + 7);
        out = secure;
    }
    return out;
}

void FComExtendedSession::onSessionUpdateRequired(FComSession*, FGStr<wchar_t>& location)
{
    // The argument is a reference to the event's own text, so the rewriting works on a copy and
    // leaves that text as it was.
    const FGStr<wchar_t> rewritten = rewriteUpdateLocation(location.c_str());
    startAutoUpdate(rewritten.c_str());
}

// ---------------------------------------------------------------------------
// Log book

FRef<FLogBook> FComExtendedSession::createLogbook()
{
    FRef<FLogBook> book;
    if (getLogBookType() == LogBookTypeFile) {
        const FGStr<wchar_t> path = FSysInfoPaths::getNewLogFileNameW("logbook.", ".txt");
        book = FRef<FLogBook>(new FLogBookFile(path.c_str()));
    } else {
        book = FRef<FLogBook>(new FLogBookMem(MemoryLogBookEntries));
    }
    // Declared outside the locked block on purpose: if this is the last reference to the old book,
    // the book is destroyed after the lock is released, not under it.
    FRef<FLogBook> previous;
    {
        Guard guard(*this);
        if (m_refLogBook.get() != book.get()) {
            previous = m_refLogBook;
            m_refLogBook = book;
        }
    }
    // With the defaults the line reads "3.20.0062 (2913)".
    FGStr<wchar_t> version = getVersionInfo();
    version.append(L" (");
    version.append(getSourceRevision().c_str());
    version.append(L")");
    FLogRecord versionRecord;
    versionRecord << "Version Info:" << version.c_str();
    book->add(versionRecord);
    FLogRecord protocolRecord;
    protocolRecord << "Protocol:" << ProtocolVersion;
    book->add(protocolRecord);
    // A record keeps the text pointers it is given: the texts outlive it.
    const FGStr<wchar_t> system = getSystemVersionInfo();
    FLogRecord systemRecord;
    systemRecord << "System Info: " << system.c_str();
    book->add(systemRecord);
    // Reads the member again instead of returning book, so the caller gets the book held now, even
    // if another thread has replaced it meanwhile.
    return LogBook();
}

FRef<FLogBook> FComExtendedSession::LogBook() const
{
    // The returned reference keeps the book alive for the caller even when createLogbook swaps in
    // another.
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_refLogBook;
}

}  // namespace FSpace
