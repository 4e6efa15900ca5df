/*
 * Carries a byte stream over separate HTTP requests: thread_connect fetches a token, thread_send
 * posts pieces of m_sendQueue, and thread_event puts the bodies of its polls into m_receiveQueue.
 * beginAttempt creates one abort flag per attempt and initRequest passes it on to the requests, so
 * abortRequests can end them together. The loops therefore ask aborted() after each sendRequest,
 * before they judge the response. decideAnswer holds the status rules for the token request and
 * the polls, while thread_send applies its own. The send and receive loops read the token without
 * a lock, so it must be in place before they run and is cleared after both have ended.
 */
#include "FComTransporterHttp.h"

#include <pthread.h>

#include <cwchar>
#include <mutex>

#include "CNSLog.h"
#include "FComHttpCurl.h"
#include "FTypeTime.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// Guards g_timing. Both accessors copy the whole struct under it, so a reader never gets a mix of
// old and new values.
std::mutex g_timingLock;
FComHttpTransportTiming g_timing;

}  // namespace

// The caller gets a copy. thread_send and thread_watchdog take theirs once per run, so a later
// change does not reach a loop that is already running.
FComHttpTransportTiming FComGetHttpTransportTiming()
{
    std::lock_guard<std::mutex> guard(g_timingLock);
    return g_timing;
}

// Replaces the whole set. To change one value, get the current timing, alter that field and pass
// the struct back.
void FComSetHttpTransportTiming(const FComHttpTransportTiming& timing)
{
    std::lock_guard<std::mutex> guard(g_timingLock);
    g_timing = timing;
}

// ---------------------------------------------------------------------------
// Construction

FComTransporterHttp::FComTransporterHttp(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                                         FComHttpRequest::VersionType version, int receiveTimeout)
    : m_provider(provider), m_iReceiveTimeout(receiveTimeout), m_strName(name), m_version(version)
{
    logOpId = ErrorSource;
    // An empty prefix gets no slash because the request paths bring their own: "" leads to
    // "/gettoken/", and "abc" becomes "/abc" and leads to "/abc/gettoken/".
    if (pathPrefix && pathPrefix[0] && pathPrefix[0] != L'/') {
        m_strPathPrefix = L"/";
    }
    m_strPathPrefix.append(FStrToken<wchar_t>(pathPrefix));
    // From here on m_provider is not empty. The other methods and the copy constructor rely on
    // that and use it without a test.
    if (!m_provider) {
        m_provider = FRef<FComHttpBase>(new FComHttpChunked);
    }
}

// The base is default-constructed, not copied, so whatever must survive from it is assigned in the
// body, as m_properties is. A new setting of this class has to be added to the list, or copies
// silently start with its default.
FComTransporterHttp::FComTransporterHttp(const FComTransporterHttp& other)
    : FComTransporterBase(),
      m_provider(other.m_provider->clone()),
      m_bHttps(other.m_bHttps),
      m_strPathPrefix(other.m_strPathPrefix),
      m_iReceiveTimeout(other.m_iReceiveTimeout),
      m_strName(other.m_strName),
      m_version(other.m_version)
{
    logOpId = ErrorSource;
    const FMStr<wchar_t> config = other.m_provider->getConfig();
    m_provider->setConfig(config.c_str());
    m_properties = other.m_properties;
}

// Waits in the destructor body because the threads use this class's members and virtual methods,
// which are gone once the body has ended.
FComTransporterHttp::~FComTransporterHttp() { waitForDisconnection(); }

FComTransporter* FComTransporterHttp::clone() const { return new FComTransporterHttp(*this); }

FComTransporterHttps::FComTransporterHttps(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                                           FComHttpRequest::VersionType version, int receiveTimeout)
    : FComTransporterHttp(provider, pathPrefix, name, version, receiveTimeout)
{
    // Set in the body because the base constructor takes no such argument. The flag selects the
    // scheme, the fallback port, the fallback name and the token time-out.
    m_bHttps = true;
}

FComTransporterHttps::FComTransporterHttps(const FComTransporterHttps& other) : FComTransporterHttp(other)
{
    m_bHttps = true;
}

// Waits at this level while the object is still an FComTransporterHttps, so virtual calls from its
// threads still reach this class. The base destructor waits once more.
FComTransporterHttps::~FComTransporterHttps() { waitForDisconnection(); }

// Overridden so that the copy keeps its type; the inherited version would produce a plain
// FComTransporterHttp.
FComTransporter* FComTransporterHttps::clone() const { return new FComTransporterHttps(*this); }

// ---------------------------------------------------------------------------
// Simple overrides

FGStr<char> FComTransporterHttp::Name() const
{
    if (!m_strName.isEmpty()) {
        return m_strName;
    }
    return FGStr<char>(m_bHttps ? "HTTPS" : "HTTP");
}

int FComTransporterHttp::execute(int code, void* data)
{
    // Any other code returns 0 and leaves data untouched. For this one data is cast without a
    // check, so the caller must really pass wide text.
    if (code != CommandHttpConfig) {
        return 0;
    }
    return m_provider->setConfig(static_cast<const wchar_t*>(data));
}

void FComTransporterHttp::attachLogBook(FRef<FLogBook> book)
{
    FComTransporterBase::attachLogBook(book);
    m_provider->attachLogBook(book);
}

// No time limit of its own, so with this version the watchdog runs until it is stopped. A silent
// poll is bounded by the time-out that its request carries.
bool FComTransporterHttp::verifyConnection() { return true; }

// Computed on each call, so it follows the current package bound: a bound of 1000000 gives
// 1065536.
uint64_t FComTransporterHttp::MaxAnswerLength() { return FComGetPackageMaxLength() + AnswerMargin; }

// ---------------------------------------------------------------------------
// Requests

unsigned short FComTransporterHttp::requestPort() const
{
    const unsigned short port = Port();
    if (port != 0) {
        return port;
    }
    return m_bHttps ? FComHttpBase::HttpsPort : FComHttpBase::HttpPort;
}

bool FComTransporterHttp::initRequest(FComHttpRequest& request, const wchar_t* verb, const FGStr<wchar_t>& objectName)
{
    {
        // The carrier is a fresh request of the same provider whose only
        // difference is the attempt's abort flag.
        Lock guard(*this);
        // Comes before the setters so that they write on top of the carrier's fresh values; in the
        // opposite order the assignment could undo them.
        if (m_flagCarrier) {
            request = *m_flagCarrier;
        }
    }
    // A setter refuses a value by throwing FException, which becomes a false return here instead
    // of leaving the calling thread. The request may then be half filled and must not be sent;
    // buildRequest drops it.
    try {
        request.Server(Server().c_str());
        request.Protocol(requestProtocol());
        request.Port(requestPort());
        request.Version(m_version);
        request.Verb(verb);
        request.ObjectName(objectName.c_str());
        // A peer's answer never takes more memory than a package may.
        request.MaxContentLength(MaxAnswerLength());
    } catch (const FException& e) {
        FLogRecord record;
        record << "FComTransporterHttp" << "request refused" << FGStr<char>(e.what());
        addLogRecord(record);
        return false;
    }
    return true;
}

FRef<FComHttpRequest> FComTransporterHttp::buildRequest(const wchar_t* verb, const FGStr<wchar_t>& objectName,
                                                        unsigned int timeoutSec)
{
    FRef<FComHttpRequest> request = m_provider->createRequest();
    // A provider that makes no request and a refused value both end as an empty reference, so
    // every caller has to test the result before using it.
    if (!request || !initRequest(*request, verb, objectName)) {
        return FRef<FComHttpRequest>();
    }
    request->TimeOut(timeoutSec);
    return request;
}

FGStr<wchar_t> FComTransporterHttp::counterQuery(unsigned long long& counter, bool increment)
{
    FGStr<wchar_t> query(L"&randomizer=");
    Lock guard(*this);
    // The counter rises per URL, not per transmission. Starting from 0, the first send carries
    // counter=1 and the next counter=2, while a repeat after a 407 reuses its request and keeps
    // the number.
    if (increment) {
        ++counter;
    }
    query.appendValueOf(static_cast<unsigned long long>(FTime(true)));
    query.append(FStrToken<wchar_t>(L"&counter="));
    query.appendValueOf(counter);
    return query;
}

FGStr<wchar_t> FComTransporterHttp::maskToken(const FGStr<wchar_t>& text) const
{
    // Without a token the needle would be just "token=", and the stars would be inserted where
    // nothing is hidden.
    if (m_strToken.isEmpty()) {
        return text;
    }
    FGStr<wchar_t> needle(L"token=");
    needle.append(FStrToken<wchar_t>(m_strToken));
    const wchar_t* all = text.c_str();
    const long needleLength = needle.length();
    const long length = text.length();
    FGStr<wchar_t> out;
    long start = 0;
    // The bound keeps wmemcmp inside the text. With token "ab12" the needle has 10 characters; in
    // "/send/?packets=1&token=ab12&counter=3" it matches at i = 17, so 17 characters and
    // "token=***" are copied and start moves to 27.
    for (long i = 0; i + needleLength <= length;) {
        if (std::wmemcmp(all + i, needle.c_str(), static_cast<size_t>(needleLength)) == 0) {
            out.append(FStrToken<wchar_t>(all + start, i - start));
            out.append(FStrToken<wchar_t>(L"token=***"));
            i += needleLength;
            start = i;
        } else {
            ++i;
        }
    }
    // Adds what follows the last match, "&counter=3" in that example, or the whole text when
    // nothing matched.
    out.append(FStrToken<wchar_t>(all + start, length - start));
    return out;
}

bool FComTransporterHttp::acceptToken(const unsigned char* body, unsigned int length, FGStr<wchar_t>& token)
{
    unsigned int n = 0;
    // The length is tested before the byte is read, so a null body is allowed as long as length is
    // 0.
    while (n < length && body[n] != 0) {
        ++n;
    }
    // Must precede the copy, because wide has room for exactly MaxTokenLength characters: 1024
    // pass, 1025 are refused.
    if (n > static_cast<unsigned int>(MaxTokenLength)) {
        return false;
    }
    FGStr<wchar_t> text;
    if (n > 0) {
        wchar_t wide[MaxTokenLength];
        for (unsigned int i = 0; i < n; ++i) {
            const unsigned char c = body[i];
            // The range also drops control characters such as CR and LF, which would break the
            // request line. What remains is ASCII, so widening byte by byte keeps each character.
            if (c < 0x21 || c > 0x7E || c == '#' || c == '&' || c == '%' || c == '\'' || c == '"') {
                return false;
            }
            wide[i] = static_cast<wchar_t>(c);
        }
        text.append(FStrToken<wchar_t>(wide, static_cast<long>(n)));
    }
    // Written only on success, so a refusal leaves the caller's value alone. An empty body, or one
    // starting with a zero byte, gives an empty token and true.
    token = text;
    return true;
}

bool FComTransporterHttp::storeToken(const FComHttpResponse& response, const char* where, unsigned int& error)
{
    unsigned int length = 0;
    const unsigned char* body = response.getContent(length);
    FGStr<wchar_t> token;
    // Cleared before the check, so that a refused answer does not leave the previous connection's
    // token in use.
    m_strToken = FGStr<wchar_t>();
    if (!acceptToken(body, body ? length : 0, token)) {
        FLogRecord record;
        record << "FComTransporterHttp" << "invalid token";
        addLogRecord(record);
        setLastError(ErrorSource, where, "FComTransporterHttp::acceptToken", 1, "invalid token");
        error = 1;
        return false;
    }
    m_strToken = token;
    return true;
}

bool FComTransporterHttp::proxyDataSupplied(const char* where, unsigned int& error, const FGStr<char>* tag)
{
    if (tag != nullptr) {
        log(tag->c_str(), "HTTP proxy authentication required");
    } else {
        log("HTTP proxy authentication required", nullptr);
    }
    // Starts as true: if no handler clears it, the exchange counts as cancelled and the loop ends
    // instead of repeating the request forever.
    bool cancel = true;
    onTransporterRequiresData(this, EVENT_REQUIRES_DATA, cancel);
    if (!cancel) {
        return true;
    }
    error = 407;
    setLastError(ErrorSource, where, "onTransporterRequiresData", 407, "Proxy authentication canceled by user");
    return false;
}

void FComTransporterHttp::log(const char* a, const char* b)
{
    FLogRecord record;
    record << a;
    if (b) {
        record << b;
    }
    addLogRecord(record);
}

void FComTransporterHttp::log(const FGStr<char>& tag, const char* text, unsigned long long value)
{
    FLogRecord record;
    record << tag << text << value;
    addLogRecord(record);
}

// ---------------------------------------------------------------------------
// Abort

bool FComTransporterHttp::beginAttempt()
{
    // Made before the lock is taken, so that the provider is not called while the transporter lock
    // is held.
    FRef<FComHttpRequest> carrier = m_provider->createRequest();
    Lock guard(*this);
    m_flagCarrier = carrier;
    // Without a carrier no request can be built either: the attempt fails.
    m_abortFlag = carrier ? carrier->getAbortFlag()
                          : FRef<FComHttpRequest::AbortFlag>(new FComHttpRequest::AbortFlag(false));
    // Providers registered by an earlier attempt must not be cancelled together with this one.
    m_extraProviders.removeAll();
    // A disconnect that began before this point found no flag to set.
    if (m_iState != STATE_CONNECTING) {
        // The new flag has to be set here, since the disconnect could only reach an earlier one.
        // thread_connect then returns 0 and reports no error.
        m_abortFlag->store(true, std::memory_order_release);
        return false;
    }
    return true;
}

bool FComTransporterHttp::aborted() const
{
    Lock guard(const_cast<FComTransporterHttp&>(*this));
    // Before the first attempt there is no flag, and that counts as aborted. The acquire load
    // pairs with the release stores in abortRequests and beginAttempt.
    return !m_abortFlag || m_abortFlag->load(std::memory_order_acquire);
}

void FComTransporterHttp::abortRequests()
{
    FList<FRef<FComHttpBase>> extra;
    {
        Lock guard(*this);
        if (m_abortFlag) {
            m_abortFlag->store(true, std::memory_order_release);
        }
        // Copied so that cancelAll runs without the lock: the threads it wakes take the same lock
        // in aborted(). The flag is already set by then, so they see the abort and do not report a
        // failed request.
        extra = m_extraProviders;
    }
    m_provider->cancelAll();
    for (long i = 0; i < extra.getCount(); ++i) {
        extra[i]->cancelAll();
    }
}

// ---------------------------------------------------------------------------
// Threads

int FComTransporterHttp::thread_connect(unsigned int& error)
{
    // Must come first, because buildRequest takes the abort flag from the carrier that
    // beginAttempt stores.
    if (!beginAttempt()) {
        return 0;
    }
    const FComHttpTransportTiming timing = FComGetHttpTransportTiming();
    FGStr<wchar_t> path(m_strPathPrefix);
    path.append(FStrToken<wchar_t>(L"/gettoken/"));
    FRef<FComHttpRequest> request =
        buildRequest(L"GET", path, m_bHttps ? timing.tokenTimeoutHttpsSec : timing.tokenTimeoutSec);
    log("HTTP URL:", "/gettoken/");
    if (!request) {
        return 1;
    }
    // Goes round again only after a 407 for which a handler supplied data; every other outcome
    // returns.
    for (;;) {
        FRef<FComHttpResponse> response = m_provider->sendRequest(request, "NoId");
        // Asked before the response is looked at, since a cancelled request may come back empty or
        // with an error and would otherwise be reported as a failed connect.
        if (aborted()) {
            return 0;
        }
        if (!response) {
            CNSDbgLog("FComTransporterHttp::thread_connect: %lx no response for FCTH_URL_CONNECT", address());
            return 1;
        }
        int result = 0;
        const AnswerStep step =
            decideAnswer(AnswerLoop::Token, FGStr<char>(), *response, response->StatusCode(), error, result);
        if (step == AnswerStep::Again) {
            continue;
        }
        if (step == AnswerStep::End) {
            return result;
        }
        FLogRecord record;
        record << "200 OK - Bytes received (send): " << response->getContentLength();
        addLogRecord(record);
        return storeToken(*response, "thread_connect", error) ? 0 : 1;
    }
}

int FComTransporterHttp::thread_send(unsigned int& error)
{
    {
        FLogRecord record;
        record << "FComTransporterHttp: send thread id" << fCurrentThreadId();
        addLogRecord(record);
    }
    if (!isConnected()) {
        return 0;
    }
    const unsigned int timeout = FComGetHttpTransportTiming().sendTimeoutSec;
    int result = 0;
    // Ends with 0 once the queue is empty; the thread does not wait here for more bytes.
    while (result == 0 && isConnected() && m_sendQueue.UnreadSize() > 0) {
        FGStr<wchar_t> name(m_strPathPrefix);
        name.append(FStrToken<wchar_t>(L"/send/?packets=1&token=")).append(FStrToken<wchar_t>(m_strToken));
        name.append(FStrToken<wchar_t>(counterQuery(m_ullSendCounter, true)));
        FRef<FComHttpRequest> request = buildRequest(L"POST", name, timeout);
        {
            FLogRecord record;
            record << "Transporter" << "Send URL" << maskToken(name);
            addLogRecord(record);
        }
        unsigned char* piece = nullptr;
        long n = 0;
        // Takes at most MaxPiece (65280) bytes: 100000 queued bytes go out as 65280 and then
        // 34720, each in its own POST. The array belongs to this loop afterwards and is freed
        // below.
        m_sendQueue.read(&piece, MaxPiece, n);
        // These bytes have left the queue but are not yet acknowledged, so they are counted
        // separately until the exchange is over.
        SetBufferedSendDataSize(n);
        if (request) {
            request->setContent(piece, static_cast<unsigned int>(n));
        }
        delete[] piece;
        for (;;) {
            FRef<FComHttpResponse> response;
            // Without a request the response stays empty, so a failed build ends in the branch for
            // a missing response, with result 2.
            if (request) {
                response = m_provider->sendRequest(request, "NoId");
            }
            if (aborted()) {
                return 0;
            }
            if (!response) {
                error = 0xFFFFFFFF;
                log("TransporterHttp: Response-object-reference is NULL", nullptr);
                result = 2;
            } else if (!isConnected()) {
                // The connection ended during the request. This is no error: the outer condition
                // sees it and the loop finishes with 0.
                result = 0;
            } else if (response->Error() != 0) {
                recordResponseError(*response, "thread_send", error);
                result = 2;
            } else if (response->StatusCode() == 200) {
                log("200 OK - (thread_send)", nullptr);
                // Only a 200 reports the piece as sent.
                onTransmissionSent(this, static_cast<unsigned int>(n));
            } else if (response->StatusCode() == 407) {
                if (proxyDataSupplied("thread_send", error)) {
                    // Repeats the same request with the same body and counter; nothing more is
                    // read from the queue.
                    continue;
                }
                result = 2;
            } else {
                FLogRecord record;
                record << "TransporterHttp: Unknown HTTP status code:" << response->StatusCode();
                addLogRecord(record);
                error = response->StatusCode();
                result = 2;
            }
            break;
        }
        SetBufferedSendDataSize(0);
    }
    return result;
}

void FComTransporterHttp::recordResponseError(const FComHttpResponse& response, const char* where,
                                              unsigned int& error)
{
    // Two codes leave here: the native one goes into the last error, the response's own Error()
    // goes to the caller.
    setLastError(ErrorSource, where, response.NativeErrorSource(), response.NativeError(), response.ErrorText());
    error = static_cast<unsigned int>(response.Error());
}

int FComTransporterHttp::receiveFailed(const FComHttpResponse& response, unsigned int& error)
{
    bool stopped = false;
    {
        Lock guard(*this);
        // Read under the lock and kept in a local, so that logging and recording the error happen
        // without it.
        stopped = m_bStopReceiving;
    }
    // Adds only a log line; error and result are formed as for any other transport error.
    if (response.ContentOverLimit()) {
        FLogRecord record;
        record << "thread_event" << "answer over the limit of" << static_cast<unsigned long long>(MaxAnswerLength()) << "bytes";
        addLogRecord(record);
    }
    recordResponseError(response, "thread_event", error);
    return stopped ? 1 : 2;
}

FComTransporterHttp::AnswerStep FComTransporterHttp::decideAnswer(AnswerLoop loop, const FGStr<char>& tag,
                                                                  const FComHttpResponse& response,
                                                                  unsigned short status, unsigned int& error,
                                                                  int& result)
{
    const bool token = loop == AnswerLoop::Token;
    // Checked before the status, so that a response with a transport error is never taken for a
    // usable 200.
    if (response.Error() != 0) {
        if (token) {
            recordResponseError(response, "thread_connect", error);
            result = 1;
        } else {
            result = receiveFailed(response, error);
        }
        return AnswerStep::End;
    }
    if (status == 200) {
        // Leaves error and result as they were; the caller goes on with the body.
        return AnswerStep::Body;
    }
    if (status == 407) {
        if (proxyDataSupplied(token ? "thread_connect" : "thread_event", error)) {
            return AnswerStep::Again;
        }
        // The same for both loops; proxyDataSupplied has already set error to 407.
        result = 2;
        return AnswerStep::End;
    }
    // A 404, for example, gives error 404 in both loops, but result 1 for the token request and
    // result 2 for a poll, which also records "Unexpected HTTP status code: 404".
    error = status;
    if (token) {
        result = 1;
        return AnswerStep::End;
    }
    // A poll that the server refuses will never succeed again: a receive
    // error, so that the connection ends.
    FGStr<char> text("Unexpected HTTP status code: ");
    text.appendValueOf(static_cast<unsigned int>(status));
    {
        FLogRecord record;
        record << tag << text;
        addLogRecord(record);
    }
    setLastError(ErrorSource, "thread_event", response.NativeErrorSource(), status, text.c_str());
    result = 2;
    return AnswerStep::End;
}

int FComTransporterHttp::thread_event(unsigned int& error)
{
    FGStr<char> tag("Http ");
    tag.append(LogId());
    log(tag, "starting event thread", fCurrentThreadId());
    int result = 0;
    // Each pass is one poll with a new URL and counter. The next starts only after the previous
    // body is in the queue, which keeps the received bytes in order.
    while (result == 0 && isConnected()) {
        FGStr<wchar_t> name(m_strPathPrefix);
        name.append(FStrToken<wchar_t>(L"/recv/?packets=1&token=")).append(FStrToken<wchar_t>(m_strToken));
        name.append(FStrToken<wchar_t>(counterQuery(m_ullReceiveCounter, true)));
        FRef<FComHttpRequest> request = buildRequest(L"GET", name, static_cast<unsigned int>(m_iReceiveTimeout));
        {
            FLogRecord record;
            record << tag << "Receive URL" << maskToken(name);
            addLogRecord(record);
        }
        for (;;) {
            FRef<FComHttpResponse> response;
            if (request) {
                response = m_provider->sendRequest(request, "NoId");
            }
            if (aborted()) {
                return 0;
            }
            if (!response) {
                // Also reached when the request could not be built. error keeps the value it had.
                result = 1;
                break;
            }
            if (!isConnected()) {
                break;
            }
            const AnswerStep answer =
                decideAnswer(AnswerLoop::Poll, tag, *response, response->StatusCode(), error, result);
            if (answer == AnswerStep::Again) {
                continue;
            }
            if (answer == AnswerStep::End) {
                break;
            }
            unsigned int length = 0;
            const unsigned char* body = response->getContent(length);
            {
                FLogRecord record;
                record << tag << "200 OK - Bytes received: " << length;
                addLogRecord(record);
            }
            // An empty 200 is a normal answer to a poll: nothing is queued or announced, and the
            // next poll follows.
            if (length > 0 && body) {
                // Written before the notification, so that a handler already finds the bytes in
                // the queue.
                m_receiveQueue.write(body, static_cast<long>(length));
                onTransmissionReceived(this, length);
            }
            break;
        }
    }
    log(tag, "leaving event thread", fCurrentThreadId());
    return result;
}

int FComTransporterHttp::thread_watchdog(unsigned int& error)
{
    {
        FLogRecord record;
        record << LogId() << "thread_watchdog started";
        addLogRecord(record);
    }
    const unsigned int period = FComGetHttpTransportTiming().watchdogPeriodMs;
    int result = 0;
    for (;;) {
        // The first check runs before any wait. During an abort silence is expected, so no
        // time-out is reported, but the loop goes on until m_watchdogStop is signalled.
        if (!aborted() && !verifyConnection()) {
            error = ErrorReceiveTimeout;
            setLastError("thread_watchdog", "FComTransporterHttp::verifyConnection", static_cast<int>(ErrorReceiveTimeout),
                         "Receive timeout");
            FLogRecord record;
            record << LogId() << "thread_watchdog: verifyConnection detected broken connection" << error;
            addLogRecord(record);
            result = 2;
            break;
        }
        // Serves as both the pause between checks and the stop signal: 0 leads to another check,
        // any other value ends the thread without an error.
        if (fCondTimedWait(m_watchdogStop, period) != 0) {
            error = 0;
            result = 0;
            break;
        }
    }
    CNSDbgLog("Connection watchdog (%lx) returns: %d", address(), result);
    return result;
}

int FComTransporterHttp::thread_prepare_disconnect()
{
    // Comes first so that requests blocked in the send and event threads return; thread_disconnect
    // waits for those threads later.
    abortRequests();
    bool watchdog = false;
    {
        Lock guard(*this);
        // Only the pointer is read under the lock. The watchdog takes the same lock in aborted(),
        // so stopping it with the lock held could leave both sides waiting.
        watchdog = m_pWatchdogThread != nullptr;
    }
    if (watchdog) {
        stopConnectionWatchDog();
    }
    return 0;
}

int FComTransporterHttp::thread_disconnect()
{
    // Both waits must precede the clearing of m_strToken, which the two loops read without a lock
    // while they build URLs.
    waitForEventThread();
    waitForSendThread();
    m_strToken = FGStr<wchar_t>();
    return 0;
}

}  // namespace FSpace
