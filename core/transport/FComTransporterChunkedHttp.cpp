/*
 * Carries a two-way byte stream over HTTP by holding a chunked POST and a chunked GET open and
 * passing data through them piece by piece. thread_connect first runs a transfer test with its own
 * pair of providers, then fetches a token, and the send and event threads put that token and a
 * running counter into the URLs of their requests. FComChunkState keeps the open request and
 * handle of both directions between passes; thread_send works on the send half and thread_event on
 * the receive half, without a lock. The transfers may therefore be closed from outside those
 * threads only after both have ended, which is why thread_disconnect and the destructors close
 * them last.
 */
#include "FComTransporterChunkedHttp.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "CNSLog.h"
#include "FComHttpCurl.h"
#include "FTypeGuid.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// A missing response in the transfer test's status lines.
constexpr unsigned int NoResponseStatus = static_cast<unsigned int>(-999);

// Folds a to z only, so other letters must match exactly. The bytes of b go through unsigned char
// first: where char is signed, 0xE9 would otherwise widen to -23 and not to the 233 that
// widenUpToZero yields for the same byte.
bool sameIgnoringLetterCase(const FGStr<wchar_t>& a, const char* b)
{
    const long n = a.length();
    if (n != static_cast<long>(std::strlen(b))) {
        return false;
    }
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    for (long i = 0; i < n; ++i) {
        if (fold(a.c_str()[i]) != fold(static_cast<wchar_t>(static_cast<unsigned char>(b[i])))) {
            return false;
        }
    }
    return true;
}

// The receive buffer up to its first zero byte, each byte widened.
FGStr<wchar_t> widenUpToZero(const unsigned char* bytes)
{
    // The loop has no length limit, so the caller must guarantee a zero byte in the buffer.
    FGStr<wchar_t> text;
    for (long i = 0; bytes[i] != 0; ++i) {
        const wchar_t c = static_cast<wchar_t>(bytes[i]);
        text.append(FStrToken<wchar_t>(&c, 1));
    }
    return text;
}

}  // namespace

// Forgets the old transfer without closing it, so a handle that is still open must go through
// closeTransfer first. A null request leaves the receive half empty, which makes thread_event open
// a new GET on its next pass.
void FComChunkState::setCurrentRecvRequest(FRef<FComHttpRequest> request)
{
    recvTotal = 0;
    recvRequest = FRef<FComHttpRequest>();
    recvHandle = nullptr;
    if (request) {
        recvRequest = request;
    }
}

// ---------------------------------------------------------------------------
// Construction

FComTransporterChunkedHttp::FComTransporterChunkedHttp(FRef<FComHttpBase> provider, const wchar_t* pathPrefix,
                                                       const char* name, FComHttpRequest::VersionType version,
                                                       int receiveTimeout)
    : FComTransporterHttp(provider, pathPrefix, name, version, receiveTimeout), m_chunk(new FComChunkState)
{
}

// The copy gets a fresh FComChunkState: it shares no open transfer with the source and does not
// take over the verdict of its transfer test.
FComTransporterChunkedHttp::FComTransporterChunkedHttp(const FComTransporterChunkedHttp& other)
    : FComTransporterHttp(other), m_chunk(new FComChunkState)
{
    // clone() builds its copy through this constructor, so the flag, not the dynamic type, carries
    // the choice of HTTPS into the copy.
    m_bHttps = other.m_bHttps;
    logOpId = ErrorSource;
}

// The threads may use the chunk state until the disconnect has finished.
FComTransporterChunkedHttp::~FComTransporterChunkedHttp()
{
    waitForDisconnection();
    closeSendTransfer();
    closeReceiveTransfer();
}

FComTransporter* FComTransporterChunkedHttp::clone() const { return new FComTransporterChunkedHttp(*this); }

FComTransporterChunkedHttps::FComTransporterChunkedHttps(FRef<FComHttpBase> provider, const wchar_t* pathPrefix,
                                                         const char* name, FComHttpRequest::VersionType version,
                                                         int receiveTimeout)
    : FComTransporterChunkedHttp(provider, pathPrefix, name, version, receiveTimeout)
{
    m_bHttps = true;
}

FComTransporterChunkedHttps::~FComTransporterChunkedHttps()
{
    // The wait has to happen here, while the object is still complete: once this destructor is
    // done, virtual hooks called from a running thread would no longer reach this class. The base
    // destructor repeats the three calls, and its closes then find null handles and release
    // nothing twice.
    waitForDisconnection();
    closeSendTransfer();
    closeReceiveTransfer();
}

FGStr<char> FComTransporterChunkedHttp::Name() const
{
    if (!m_strName.isEmpty()) {
        return m_strName;
    }
    return FGStr<char>(m_bHttps ? "Fast HTTPS" : "Fast HTTP");
}

// Measures the silence since m_lastReceive, which thread_connect sets at the end of a connect and
// thread_event renews when bytes arrive; an empty answer does not renew it. The limit itself
// counts as dead: with a timeout of 60, a silence of 59 passes and 60 fails. The current time is
// taken before the lock, so a receive in between can make the difference negative, which also
// passes.
bool FComTransporterChunkedHttp::verifyConnection()
{
    const FTime now(true);
    long long silent = 0;
    {
        Lock guard(*this);
        silent = now - m_lastReceive;
    }
    return silent < static_cast<long long>(m_iReceiveTimeout);
}

// ---------------------------------------------------------------------------
// Requests and transfers

FRef<FComHttpRequest> FComTransporterChunkedHttp::CreateRequest(const wchar_t* verb, const wchar_t* path)
{
    // The path is passed on as given, without m_strPathPrefix, unlike in InitRequestWithCounter. A
    // provider without a request and a failed initRequest both come back as a null reference.
    FRef<FComHttpRequest> request = m_provider->createRequest();
    if (!request || !initRequest(*request, verb, FGStr<wchar_t>(path))) {
        return FRef<FComHttpRequest>();
    }
    return request;
}

// Joins prefix, path, token, counter query and chunked flag in that order. The token follows the
// path directly, so the path must end in "token=", as both callers' paths do. A null request is
// accepted and reported as false, so callers can pass on the result of createRequest unchecked.
bool FComTransporterChunkedHttp::InitRequestWithCounter(FRef<FComHttpRequest> request, const wchar_t* verb,
                                                        const wchar_t* path, unsigned long long counter, bool chunked)
{
    if (!request) {
        return false;
    }
    FGStr<wchar_t> name(m_strPathPrefix);
    name.append(FStrToken<wchar_t>(path)).append(FStrToken<wchar_t>(m_strToken));
    name.append(FStrToken<wchar_t>(counterQuery(counter, false)));
    name.append(FStrToken<wchar_t>(chunked ? L"&chunked=1" : L"&chunked=0"));
    return initRequest(*request, verb, name);
}

// The handle comes in by value, so the caller's own copy keeps the old value and must be cleared
// there, or a later close would release it again. A null handle means there is nothing to close.
void FComTransporterChunkedHttp::closeTransfer(FRef<FComHttpRequest> request, void* handle)
{
    if (!handle) {
        return;
    }
    if (auto* chunked = dynamic_cast<FComHttpChunked*>(m_provider.get())) {
        chunked->closeChunkedRequest(request, handle);
    }
}

// Can be repeated: the handle is null after the first call, so a second one closes nothing. This
// matters because both thread_disconnect and the destructors call it.
void FComTransporterChunkedHttp::closeSendTransfer()
{
    FComChunkState& state = *m_chunk;
    closeTransfer(state.sendRequest, state.sendHandle);
    state.sendHandle = nullptr;
    state.sendRequest = FRef<FComHttpRequest>();
    state.sendTotal = 0;
}

void FComTransporterChunkedHttp::closeReceiveTransfer()
{
    FComChunkState& state = *m_chunk;
    closeTransfer(state.recvRequest, state.recvHandle);
    state.setCurrentRecvRequest(FRef<FComHttpRequest>());
}

// Performs one step of the open transfer in the chosen direction and stores what the provider
// leaves in handle. A handle that is still set means the transfer goes on and the next step reuses
// it; a null one means it is over, so the request is dropped and the calling thread opens a new
// one with the next counter. Returns null without touching the network when that direction has no
// request.
FRef<FComHttpResponse> FComTransporterChunkedHttp::sendRequestChunked(bool send, bool lastChunk)
{
    FComChunkState& state = *m_chunk;
    FRef<FComHttpRequest> request = send ? state.sendRequest : state.recvRequest;
    void* handle = send ? state.sendHandle : state.recvHandle;
    if (!request) {
        return FRef<FComHttpResponse>();
    }
    if (send) {
        request->setIsLastChunk(lastChunk);
    }
    const FGStr<char> id = LogId();
    FRef<FComHttpResponse> response = m_provider->sendRequestChunked(request, handle, id.c_str());
    if (send) {
        // The POST ends with this step whatever its result, so the send half is emptied even if
        // the provider left a handle behind.
        if (lastChunk) {
            CNSDbgLog("Last chunk sent for request: %lx", reinterpret_cast<unsigned long>(request.get()));
            // A step that failed before the last byte went out leaves the
            // transfer open.
            closeTransfer(request, handle);
            state.sendTotal = 0;
            state.sendRequest = FRef<FComHttpRequest>();
            state.sendHandle = nullptr;
        } else if (handle) {
            state.sendHandle = handle;
        } else {
            state.sendTotal = 0;
            state.sendRequest = FRef<FComHttpRequest>();
            state.sendHandle = nullptr;
        }
    } else if (handle) {
        state.recvHandle = handle;
    } else {
        state.setCurrentRecvRequest(FRef<FComHttpRequest>());
    }
    return response;
}

// ---------------------------------------------------------------------------
// Threads

int FComTransporterChunkedHttp::thread_connect(unsigned int& error)
{
    if (!beginAttempt()) {
        return 0;
    }
    const FGStr<char> id = LogId();
    FComChunkState& state = *m_chunk;
    // The verdict is kept in the chunk state, so a later connect of the same object skips the test
    // and goes straight to the token, or fails at once if the test had failed.
    if (!state.tested) {
        const bool supported = testSupportedByKmoServer();
        // A test cut short by a disconnect has no verdict.
        if (aborted()) {
            return 0;
        }
        state.supported = supported;
        state.tested = true;
    }
    if (!state.supported || !state.tested) {
        log(m_bHttps ? "HTTP Chunked failed. (SSL)" : "HTTP Chunked failed.", nullptr);
        error = 1;
        return 1;
    }

    FGStr<wchar_t> path(m_strPathPrefix);
    path.append(FStrToken<wchar_t>(L"/gettoken/?chunked=1"));
    FRef<FComHttpRequest> request = buildRequest(L"GET", path, FComGetHttpTransportTiming().tokenTimeoutSec);
    {
        FLogRecord record;
        record << id << "HTTP URL:" << "/gettoken/";
        addLogRecord(record);
    }
    if (!request) {
        return 1;
    }
    // Repeats the same token request for as long as decideAnswer says Again. End leaves with the
    // result it chose, and any other step means the answer can be read for its token. An abort
    // returns 0 with no error set, so a disconnect during the request is not reported as a failed
    // connect.
    for (;;) {
        if (aborted()) {
            return 0;
        }
        // The state can leave connecting without the abort flag being set; going on would then
        // fetch a token for an attempt that is already over.
        if (!isConnecting()) {
            FLogRecord record;
            record << id << "HTTP URL:" << "/gettoken/" << "connect thread terminates after state change";
            addLogRecord(record);
            error = 1;
            return 1;
        }
        FRef<FComHttpResponse> response = m_provider->sendRequest(request, id.c_str());
        if (aborted()) {
            return 0;
        }
        if (!response) {
            CNSDbgLog("FComTransporterHttpChunked::thread_connect: (%ld) No HttpResponse", static_cast<long>(address()));
            return 1;
        }
        int result = 0;
        const AnswerStep step =
            decideAnswer(AnswerLoop::Token, id, *response, response->StatusCode(), error, result);
        if (step == AnswerStep::Again) {
            continue;
        }
        if (step == AnswerStep::End) {
            return result;
        }
        FLogRecord record;
        record << id << "200 OK - Bytes received (connect): " << response->getContentLength();
        addLogRecord(record);
        if (!storeToken(*response, "thread_connect", error)) {
            return 1;
        }
        break;
    }
    // Under the lock that the disconnect takes to set the abort flag, so that
    // a watchdog never starts after the disconnect has stopped it.
    Lock guard(*this);
    // Must come before the watchdog starts: verifyConnection measures from this time, and a value
    // left from an earlier connection could make the new one look dead at once.
    m_lastReceive.setNow();
    if (!m_abortFlag->load(std::memory_order_acquire)) {
        startConnectionWatchDog();
    }
    return 0;
}

// Empties the send queue piece by piece into one POST that may stay open over many pieces and many
// calls. Returns 0 when the queue is empty, the connection has ended or an abort came, and 2 with
// the cause in error when a piece could not be sent.
int FComTransporterChunkedHttp::thread_send(unsigned int& error)
{
    const FGStr<char> id = LogId();
    FComChunkState& state = *m_chunk;
    int result = 0;
    while (isConnected() && result == 0 && m_sendQueue.UnreadSize() > 0) {
        FRef<FComHttpRequest> request = state.sendRequest;
        if (!request) {
            unsigned long long counter = 0;
            {
                Lock guard(*this);
                // Raised under the transporter lock, once for a new POST and not for a piece: all
                // pieces that travel in the same POST share its number.
                counter = ++m_ullSendCounter;
            }
            request = m_provider->createRequest();
            // A request that cannot be set up becomes null. The inner loop then gets no response
            // and ends the pass with error 0xFFFFFFFF and result 2.
            if (!InitRequestWithCounter(request, L"POST", L"/send/?packets=1&token=", counter, true)) {
                request = FRef<FComHttpRequest>();
            }
            if (request) {
                FLogRecord record;
                record << id << "Chunked send URL:" << maskToken(request->getURL());
                addLogRecord(record);
            }
            state.sendTotal = 0;
            state.sendHandle = nullptr;
            state.sendRequest = request;
        }
        unsigned char* piece = nullptr;
        long n = 0;
        m_sendQueue.read(&piece, MaxPiece, n);
        // These bytes have left the queue but are not sent yet, so they are recorded as buffered
        // until the step is over; without this they would be missing from both counts in the
        // meantime.
        SetBufferedSendDataSize(n);
        if (request) {
            request->setContent(piece, static_cast<unsigned int>(n));
        }
        delete[] piece;
        const unsigned int timeout = FComGetHttpTransportTiming().chunkedSendTimeoutSec;
        // Handles one piece, and goes round again only after a 407 for which proxy data was
        // supplied. The content position is set back to 0 before a step, so a repeat starts at the
        // first byte of the piece and not where the last try stopped.
        for (;;) {
            FRef<FComHttpResponse> response;
            if (request) {
                request->TimeOut(timeout);
                request->setContentPosition(0);
                bool last = false;
                m_sendQueue.lock();
                // The POST is ended only when no more bytes are waiting and the total has gone
                // past sendLimit. With a limit of 1000 and a total of 900, a piece of 100 bytes
                // gives 1000 and keeps the POST open, while 101 bytes give 1001 and mark the chunk
                // as the last.
                if (m_sendQueue.UnreadSize() == 0) {
                    state.sendTotal += static_cast<uint32_t>(n);
                    last = state.sendTotal > state.sendLimit;
                }
                m_sendQueue.unlock();
                response = sendRequestChunked(true, last);
            }
            if (aborted()) {
                return 0;
            }
            if (!response) {
                error = 0xFFFFFFFF;
                FLogRecord record;
                record << id << "TransporterHttp: Response-object-reference is NULL";
                addLogRecord(record);
                result = 2;
                break;
            }
            if (!isConnected()) {
                break;
            }
            unsigned short status = response->StatusCode();
            // A step of a transfer that is still open may have no status to report, so 0 without
            // an error counts as success.
            if (status == 0 && response->Error() == 0) {
                status = 200;
            }
            // Tested before the status, so a transfer error fails the pass even if a status of 200
            // came with it.
            if (response->Error() != 0) {
                recordResponseError(*response, "thread_send", error);
                result = 2;
            } else if (status == 200) {
                onTransmissionSent(this, static_cast<unsigned int>(n));
            } else if (status == 407) {
                if (proxyDataSupplied("thread_send", error, &id)) {
                    continue;
                }
                result = 2;
            } else {
                FLogRecord record;
                record << id << "Unknown HTTP status code:" << status;
                addLogRecord(record);
                error = status;
                result = 2;
            }
            break;
        }
        SetBufferedSendDataSize(0);
    }
    return result;
}

// Polls with a chunked GET that stays open while it delivers data, and replaces it when it ends or
// brings nothing. Returns 0 after an abort or a change of state and 1 when there is no request or
// no response; other results come from decideAnswer or receiveFailed.
int FComTransporterChunkedHttp::thread_event(unsigned int& error)
{
    FGStr<char> tag("ChunkedHttp ");
    tag.append(LogId());
    log(tag, "starting event thread", fCurrentThreadId());
    FComChunkState& state = *m_chunk;
    int result = 0;
    while (isConnected() && result == 0) {
        FRef<FComHttpRequest> request = state.recvRequest;
        if (!request) {
            unsigned long long counter = 0;
            {
                Lock guard(*this);
                counter = ++m_ullReceiveCounter;
            }
            request = m_provider->createRequest();
            if (!InitRequestWithCounter(request, L"GET", L"/recv/?packets=1&token=", counter, true)) {
                // Nothing to poll with: as if no answer came.
                result = 1;
                break;
            }
            state.setCurrentRecvRequest(request);
            FLogRecord record;
            record << tag << "Chunked Recv URL: " << maskToken(request->getURL());
            addLogRecord(record);
        }
        for (;;) {
            request->TimeOut(static_cast<unsigned int>(m_iReceiveTimeout));
            FRef<FComHttpResponse> response = sendRequestChunked(false, false);
            if (aborted()) {
                return 0;
            }
            if (!response) {
                result = 1;
                break;
            }
            if (!isConnected()) {
                break;
            }
            unsigned short status = response->StatusCode();
            if (status == 0 && response->Error() == 0) {
                status = 200;
            }
            // The poll answer decides the path: Again repeats the step, and End leaves the inner
            // loop with result set by decideAnswer. If that result is 0 and the connection still
            // stands, the outer loop polls on.
            const AnswerStep answer = decideAnswer(AnswerLoop::Poll, tag, *response, status, error, result);
            if (answer == AnswerStep::Again) {
                continue;
            }
            if (answer == AnswerStep::End) {
                break;
            }
            void* handle = state.recvHandle;
            // An open handle means the body is still arriving, so the next part is fetched here.
            // Without one, the response already holds all there is, and sendRequestChunked has
            // emptied the receive half.
            if (handle) {
                response = m_provider->receiveChunk(request, response, handle);
                // A finished download has released its handle; the state
                // must drop it before an abort ends the loop, or the
                // disconnect releases it a second time.
                state.recvHandle = handle;
                if (aborted()) {
                    return 0;
                }
                // Whatever handle is left stays in the chunk state, where closeReceiveTransfer
                // finds it during the disconnect.
                if (response && response->ContentOverLimit()) {
                    // The transfer has been cut off: its bytes are not
                    // the whole answer.
                    result = receiveFailed(*response, error);
                    break;
                }
            }
            unsigned int n = 0;
            // receiveChunk may have returned null; this counts as an empty answer, like a response
            // without a body.
            const unsigned char* body = response ? response->getContent(n) : nullptr;
            if (!body) {
                n = 0;
            }
            {
                FLogRecord record;
                record << tag << "200 OK - Bytes received: " << n;
                addLogRecord(record);
            }
            // The request is kept only if it brought bytes and its handle is still open; then the
            // next pass reads on in the same GET. In the other cases the next pass opens a new one
            // with a higher counter. The local handle is closed before the state forgets it, as
            // setCurrentRecvRequest closes nothing.
            if (n == 0 || !handle) {
                // A download that brought nothing may still be open.
                if (n == 0) {
                    closeTransfer(request, handle);
                }
                state.setCurrentRecvRequest(FRef<FComHttpRequest>());
            }
            if (n == 0) {
                break;
            }
            {
                // Reached only with n above 0, so the time that verifyConnection checks marks real
                // data, not empty polls.
                Lock guard(*this);
                m_lastReceive.setNow();
            }
            // The bytes must be in the queue before onTransmissionReceived announces them, so that
            // a handler which reads at once finds them.
            m_receiveQueue.write(body, static_cast<long>(n));
            writeStream(0, ErrorSource, body, static_cast<long>(n));
            onTransmissionReceived(this, n);
            break;
        }
    }
    log(tag, "leaving event thread", fCurrentThreadId());
    return result;
}

int FComTransporterChunkedHttp::thread_disconnect()
{
    FComTransporterHttp::thread_disconnect();
    // Both threads have been joined: the transfers they left open would
    // otherwise keep their sockets and the server's two long requests.
    closeSendTransfer();
    closeReceiveTransfer();
    return 0;
}

// ---------------------------------------------------------------------------
// Transfer test

bool FComTransporterChunkedHttp::testSupportedByKmoServer()
{
    const FGStr<char> id = LogId();
    const FComHttpTransportTiming timing = FComGetHttpTransportTiming();
    FGUID guid;
    guid.generate();
    FGStr<wchar_t> base(L"/transfertest?test=1&testguid=");
    base.append(FStrToken<wchar_t>(guid.toWString()));
    FGStr<wchar_t> sendPath(base);
    sendPath.append(FStrToken<wchar_t>(L"&mode=send"));
    FGStr<wchar_t> recvPath(base);
    recvPath.append(FStrToken<wchar_t>(L"&mode=recv"));

    const unsigned int expected = static_cast<unsigned int>(std::strlen(TransferTestBytes));
    FRef<FComHttpRequest> sendRequest = CreateRequest(L"POST", sendPath.c_str());
    FRef<FComHttpRequest> recvRequest = CreateRequest(L"GET", recvPath.c_str());
    if (!sendRequest || !recvRequest) {
        return false;
    }
    sendRequest->setContent(TransferTestBytes, expected);
    sendRequest->setIsLastChunk(true);
    sendRequest->TimeOut(timing.transferTestSendTimeoutSec);
    recvRequest->TimeOut(timing.transferTestReceiveTimeoutSec);

    // The test uses providers of its own, so it opens no transfer on m_provider and leaves the
    // chunk state's requests and handles untouched.
    FRef<FComHttpChunked> sender(new FComHttpChunked);
    FRef<FComHttpChunked> receiver(new FComHttpChunked);
    sender->attachLogBook(getLogBook());
    receiver->attachLogBook(getLogBook());
    {
        // A disconnect wakes their steps too.
        Lock guard(*this);
        m_extraProviders.add(FRef<FComHttpBase>(sender));
        m_extraProviders.add(FRef<FComHttpBase>(receiver));
    }
    // Takes the two providers off the list on every way out, including the early returns. It
    // empties the whole list, so nothing else may be kept there during a test, and it takes the
    // transporter lock, so the function must not return with that lock held.
    struct Forget {
        FComTransporterChunkedHttp& self;
        ~Forget()
        {
            Lock guard(self);
            self.m_extraProviders.removeAll();
        }
    } forget{*this};

    {
        FLogRecord record;
        record << id << "Sending chunked test: " << sendPath;
        addLogRecord(record);
    }
    void* handle = nullptr;
    FRef<FComHttpResponse> response = sender->sendRequestChunked(sendRequest, handle, id.c_str());
    // Closed before the response is judged, so the failure return below leaves no transfer open.
    sender->closeChunkedRequest(sendRequest, handle);
    if (!response || response->StatusCode() != 200) {
        FLogRecord record;
        // With no response, -999 is logged as unsigned, which is 4294966297 for a 32-bit int. No
        // real status can look like it, as StatusCode() is read as an unsigned short elsewhere
        // here.
        record << id << "send chunked test failed, status:"
               << (response ? static_cast<unsigned int>(response->StatusCode()) : NoResponseStatus);
        addLogRecord(record);
        return false;
    }

    {
        FLogRecord record;
        record << id << "Sending chunked recv test: " << recvPath;
        addLogRecord(record);
    }
    handle = nullptr;
    response = receiver->sendRequestChunked(recvRequest, handle, id.c_str());
    if (!response || response->StatusCode() != 200) {
        FLogRecord record;
        record << id << "recv chunked test failed, status:"
               << (response ? static_cast<unsigned int>(response->StatusCode()) : NoResponseStatus);
        addLogRecord(record);
        receiver->closeChunkedRequest(recvRequest, handle);
        return false;
    }

    // Room for twice the test bytes; at most all but the last byte are ever
    // written, so the text always ends in a zero byte.
    unsigned char buffer[2 * 16 + 2] = {};
    // The buffer has 34 bytes, so room is 33 and the last byte stays zero for widenUpToZero.
    const unsigned int room = sizeof(buffer) - 1;
    unsigned int received = 0;
    // Copies what fits but counts everything. With 30 bytes received and a part of 10, three are
    // copied and the count becomes 40, so an answer that is too long fails the comparison with
    // expected. The test against room comes first because room - received would wrap around once
    // received is larger.
    auto take = [&](const FComHttpResponse& part) {
        unsigned int n = 0;
        const unsigned char* body = part.getContent(n);
        if (!body) {
            n = 0;
        }
        if (n > 0 && received < room) {
            std::memcpy(buffer + received, body, std::min(n, room - received));
        }
        received += n;
        return n;
    };
    // The first response may already carry part of the body. It is taken and then cleared, because
    // the same response is handed to receiveChunk and its old bytes would otherwise be counted
    // again.
    take(*response);
    response->clearContent();
    while (received < expected) {
        response = receiver->receiveChunk(recvRequest, response, handle);
        if (!response || !handle) {
            CNSDbgLog("recv chunked test failed, request_handle: %lx, response is null",
                      reinterpret_cast<unsigned long>(handle));
            break;
        }
        unsigned int n = 0;
        response->getContent(n);
        CNSDbgLog("recv chunked test received: %d, request_handle: %lx, response: %lx", static_cast<int>(n),
                  reinterpret_cast<unsigned long>(handle), reinterpret_cast<unsigned long>(response.get()));
        // An empty part ends the loop, since waiting for more could go on without end; the count
        // then stays below expected and the test fails.
        if (n == 0) {
            break;
        }
        take(*response);
        response->clearContent();
    }
    receiver->closeChunkedRequest(recvRequest, handle);

    bool supported = false;
    const FGStr<wchar_t> text = widenUpToZero(buffer);
    // The count must match exactly before the text is compared, so a short or an overlong answer
    // is refused even if its beginning is right. The comparison ignores letter case, so a reply in
    // the other case still passes.
    if (received == expected) {
        supported = sameIgnoringLetterCase(text, TransferTestBytes);
    } else {
        FGStr<wchar_t> shown(text);
        shown.append(FStrToken<wchar_t>(L" ... "));
        FLogRecord record;
        record << id << "recv chunked test failed, expected bytes: " << expected << " received bytes: " << received
               << " " << shown;
        addLogRecord(record);
    }
    {
        FLogRecord record;
        record << id << "Chunked transfer supported:" << (supported ? "true " : "false ");
        addLogRecord(record);
    }
    return supported;
}

}  // namespace FSpace
