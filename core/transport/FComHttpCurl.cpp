/*
 * Performs the model's requests with libcurl, in two ways. A plain request gets an easy handle in
 * sendRequest(), blocks in curl_easy_perform() and releases the handle before returning. A chunked
 * one keeps an easy handle inside its own multi handle between calls: sendRequestChunked() creates
 * the pair or takes it back from the caller, receiveChunk() reads further pieces, and
 * releaseHandles() ends it. A HandleContext attached to the easy handle carries what must live as
 * long as the transfer. Running transfers are listed in m_running, where cancelRequest() and
 * cancelAll() reach them from other threads.
 */
#include "FComHttpCurl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "CNSLog.h"
#include "FComUri.h"

namespace FSpace {

namespace {

// Carried by every easy handle as its CURLOPT_PRIVATE value, so that each
// release path finds the multi handle and the header list that libcurl
// keeps using until the handle is cleaned up.
struct HandleContext {
    // Null for a plain request; initCurlMultiHandle() sets it for a chunked one, and from then on
    // releaseHandles() cleans it up.
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    // The abort flag of the plain request on this handle.
    FRef<std::atomic<bool>> abort;
    // The upload's request: the read callback points at it for the whole
    // transfer, so the handle keeps it alive.
    FRef<FComHttpRequest> upload;
};

// Works only for handles made by getThreadEasyHandle(), as the private value is cast without a
// check. A null handle gives null.
HandleContext* contextOf(CURL* easy)
{
    char* value = nullptr;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &value) != CURLE_OK) {
        return nullptr;
    }
    return reinterpret_cast<HandleContext*>(value);
}

CURLM* multiOf(CURL* easy)
{
    HandleContext* context = contextOf(easy);
    return context ? context->multi : nullptr;
}

// The one way a handle goes: the list is freed only after the cleanup.
void releaseHandles(CURL* easy)
{
    // The context is fetched first, since the easy handle cannot be asked after its cleanup. The
    // easy handle leaves the multi handle before either is cleaned up, and the context goes last,
    // dropping the upload's request and the abort flag once libcurl no longer uses them.
    HandleContext* context = contextOf(easy);
    CURLM* multi = context ? context->multi : nullptr;
    if (multi) {
        curl_multi_remove_handle(multi, easy);
    }
    curl_easy_cleanup(easy);
    if (multi) {
        curl_multi_cleanup(multi);
    }
    if (context) {
        curl_slist_free_all(context->headers);
        delete context;
    }
}

unsigned long hexOf(const void* pointer)
{
    return reinterpret_cast<unsigned long>(pointer);
}

FThreadLock_T<pthread_mutex_t>& initLock()
{
    // Never destroyed: a client may still end on another thread while the
    // program's statics go.
    static auto* const lock = new FThreadLock_T<pthread_mutex_t>();
    return *lock;
}

FGStr<char> narrow(const FGStr<wchar_t>& text)
{
    return FGStr<char>(text.c_str());
}

bool startsWithNoCase(const char* text, size_t length, const char* prefix)
{
    // prefix must be given in lower case, because only text is folded. text needs no terminating
    // zero, as length bounds the reads.
    const size_t n = std::strlen(prefix);
    if (length < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// One trace line with its secrets hidden: proxy credentials in a header or
// in libcurl's own remark, and session tokens anywhere.
FGStr<char> maskTraceLine(const char* line, size_t length)
{
    if (startsWithNoCase(line, length, "proxy-authorization:")) {
        return FGStr<char>("Proxy-Authorization: ***");
    }
    FGStr<char> masked = FComMaskSecrets(line, static_cast<long>(length));
    const char* text = masked.c_str();
    // A remark ending in with user 'joe' comes out ending in with user '***': user points just
    // behind the opening quote, and the rest is added from the closing quote on. Without a closing
    // quote the remainder is dropped, so no part of the name gets through.
    const char* user = std::strstr(text, "with user '");
    if (user) {
        user += std::strlen("with user '");
        const char* end = std::strchr(user, '\'');
        FGStr<char> out(FStrToken<char>(text, user - text));
        out.append("***");
        if (end) {
            out.append(end);
        }
        return out;
    }
    return masked;
}

int traceCallback(CURL*, curl_infotype type, char* data, size_t size, void* target)
{
    const char* mark = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        mark = "* ";
        break;
    case CURLINFO_HEADER_IN:
        mark = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        mark = "> ";
        break;
    default:
        return 0;
    }
    FGStr<char> out;
    size_t start = 0;
    // data has no terminating zero, so size is the only bound. Line ends are single characters and
    // empty pieces are skipped: a, CR, LF, b gives the lines a and b, each with its mark.
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r') {
            ++end;
        }
        if (end > start) {
            out.append(mark);
            out.append(maskTraceLine(data + start, end - start));
            out.append("\n");
        }
        start = end + 1;
    }
    FILE* file = target ? static_cast<FILE*>(target) : stderr;
    if (!out.isEmpty()) {
        std::fwrite(out.c_str(), 1, static_cast<size_t>(out.length()), file);
        std::fflush(file);
    }
    return 0;
}

int progressCallback(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* context = static_cast<HandleContext*>(data);
    // A non-zero result makes libcurl end the transfer with an error; sendRequest() then finds the
    // flag set and reports status 0.
    return context && context->abort && context->abort->load(std::memory_order_acquire) ? 1 : 0;
}

// A POST's answer body is not wanted; without a write function libcurl
// would put it on standard output.
size_t discardCallback(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Process-wide settings read once per handle.
void setFixedOptions(CURL* easy)
{
    // The Transfer-Encoding header that initRequestForHandle() adds exists in HTTP/1.1 but not in
    // HTTP/2.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The proxy comes from the proxy selection alone, never from the
    // environment.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    setCurlCaOptions(easy);
}

}  // namespace

void setCurlCaOptions(void* handle)
{
    CURL* easy = static_cast<CURL*>(handle);
    const FGStr<char> caFile = FComHttpBase::getCaFile();
    if (!caFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    }
    const FGStr<char> caFolder = FComHttpBase::getCaFolder();
    if (!caFolder.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, caFolder.c_str());
    }
}

// ---------------------------------------------------------------------------
// Session and request options

void setCurlChunkedSessionOptions(void* handle, FRef<FComHttpRequest> request)
{
    // Runs when a handle is made and again in sendRequest() after RequestPassword() succeeded.
    // Each path through it therefore sets both the proxy and its user and password, so nothing
    // from an earlier round stays on the handle.
    CURL* easy = static_cast<CURL*>(handle);
    // Keeps libcurl from using signals for name lookup timeouts, which does not work well in a
    // program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 8L);
    const char* prefix = request->TransporterId();
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "FSpace HTTP");
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &FComHttpChunked::sockopt_callback);
    setFixedOptions(easy);

    FGStr<char> lookup(request->Protocol() == FComHttpRequest::Https ? "https://" : "http://");
    lookup.append(narrow(request->Server()));
    lookup.append(narrow(request->ObjectName()));
    const FGStr<wchar_t> url(lookup.c_str());

    if (!FComProxyConfig::isProxyUsed(url.c_str())) {
        CNSLog("%s: No Proxy used", prefix);
        // An empty string switches proxies off; a null pointer would let libcurl take one from the
        // environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, static_cast<const char*>(nullptr));
        return;
    }
    sProxyUser saved;
    FComProxyConfig::getSavedPassword(saved);
    FGStr<wchar_t> credentials;
    saved.getCurlString(credentials);
    const FGStr<char> userPassword = narrow(credentials);

    sProxyData proxy;
    FGStr<wchar_t> proxyText;
    if (FComProxyConfig::getCurlProxyServerString(url.c_str(), proxy, proxyText)) {
        const FGStr<char> text = narrow(proxyText);
        CNSLog("%s: Curl-Proxy: %s", prefix, text.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, text.c_str());
    } else {
        CNSLog("%s: No Proxy string for URL: %s", prefix, FComMaskSecrets(lookup.c_str()).c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    if (!userPassword.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, userPassword.c_str());
    } else {
        CNSLog("%s: No proxy user authentication required", prefix);
        curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, static_cast<const char*>(nullptr));
    }
}

bool FComHttpChunked::isPostVerb(const FGStr<wchar_t>& verb)
{
    static const wchar_t post[] = L"post";
    // POST and Post match, POSTS fails on its length. A verb that does not match is handled as a
    // download by the callers.
    if (verb.length() != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        wchar_t c = verb.str()[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != post[i]) {
            return false;
        }
    }
    return true;
}

// The result tells the caller whether this is a POST; only for other verbs does it attach the
// response as the target of the write callback.
bool FComHttpChunked::initRequestForHandle(FRef<FComHttpRequest> request, void* handle, bool chunked)
{
    CURL* easy = static_cast<CURL*>(handle);
    HandleContext* context = contextOf(easy);
    const FGStr<char> url = narrow(request->getURL());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    const bool post = isPostVerb(request->Verb());

    if (LogVerbose.load()) {
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        FILE* target = nullptr;
        if (RedirectLogsToFile.load()) {
            target = getVerboseLogFile();
        }
        // Our own writer, so that credentials and tokens are masked.
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &traceCallback);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, static_cast<void*>(target));
    }

    curl_slist* headers = nullptr;
    if (!post) {
        curl_easy_setopt(easy, CURLOPT_POST, 0L);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FComHttpChunked::chunked_writedata_callback);
    } else {
        // curl_slist_append() returns null on failure and leaves the old list intact. Keeping
        // headers in that case avoids losing the list; the request then goes out without the line
        // that failed.
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        if (headers) {
            // A name with nothing after the colon removes libcurl's own header, here the Expect:
            // 100-continue that can hold back a body until the server agrees.
            curl_slist* more = curl_slist_append(headers, "Expect:");
            headers = more ? more : headers;
        }
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardCallback);
        if (chunked) {
            curl_slist* more = headers ? curl_slist_append(headers, "Transfer-Encoding: chunked") : nullptr;
            headers = more ? more : headers;
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &FComHttpChunked::chunked_read_post_data_callback);
            // libcurl keeps this bare pointer for the whole upload. Later sendRequestChunked()
            // calls must therefore pass the same request object with its next piece: the read
            // callback takes bytes from this one, while invokeCurlMultiPerform() watches the
            // position of the one it is given.
            curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(request.get()));
            if (context) {
                context->upload = request;
            }
        } else {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
            unsigned int length = 0;
            const unsigned char* content = request->getContent(length);
            if (length != 0) {
                // The content is not copied, so it must stay unchanged until curl_easy_perform()
                // returns. The length has to be stated because the bytes may contain zeros.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
            }
        }
    }
    // The new list is set before the old one is freed, so the handle at no time points to freed
    // headers.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (context) {
        curl_slist_free_all(context->headers);
        context->headers = headers;
        if (!chunked) {
            // Only a plain request ends from the progress callback; a chunked
            // step is woken and checks its flag itself.
            context->abort = request->getAbortFlag();
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progressCallback);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(context));
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }
    }
    return post;
}

// ---------------------------------------------------------------------------
// Callbacks

int FComHttpChunked::sockopt_callback(void*, curl_socket_t socket, curlsocktype)
{
    // Small pieces go out at once instead of waiting to be joined with later ones. A failure is
    // only logged, and the connection is used all the same.
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        CNSLog("Set socket option TCP_NODELAY failed: %x", errno);
    }
    return CURL_SOCKOPT_OK;
}

size_t FComHttpChunked::chunked_read_post_data_callback(void* buffer, size_t size, size_t count, void* data)
{
    // Copies what fits and moves the position on. For a piece of 100000 bytes and room for 65536,
    // the first call gives 65536 and the second 34464; a third finds nothing left and pauses or
    // ends the upload.
    const uint32_t room = static_cast<uint32_t>(size * count);
    if (room == 0) {
        CNSLog("CURL read callback for request: %lx, return buffer: %lx has no space", hexOf(data), hexOf(buffer));
        return 0;
    }
    auto* request = static_cast<FComHttpRequest*>(data);
    if (!request) {
        CNSLog("CURL read callback: no request passed as user data");
        return 0;
    }
    unsigned int length = 0;
    unsigned int position = 0;
    const unsigned char* content = request->getContent(length, position);
    if (position < length) {
        const uint32_t n = room < length - position ? room : length - position;
        std::memcpy(buffer, content + position, n);
        request->setContentPosition(position + n);
        return n;
    }
    // 0 ends the body. Pausing keeps the transfer open until the next invokeCurlMultiPerform()
    // resumes it for the caller's next piece.
    return request->isLastChunk() ? 0 : CURL_READFUNC_PAUSE;
}

size_t FComHttpChunked::chunked_writedata_callback(void* data, size_t size, size_t count, void* target)
{
    const size_t bytes = size * count;
    // For an empty call 0 is the full count, so the transfer goes on; null data with a size fails
    // it.
    if (!data || bytes == 0) {
        CNSLog("CURL write callback for response: %lx, invoked without data", hexOf(target));
        return 0;
    }
    auto* response = static_cast<FComHttpResponse*>(target);
    if (!response) {
        CNSLog("CURL write callback: no response passed as user data");
        return 0;
    }
    const uint64_t limit = response->MaxContentLength();
    // The block is refused whole: with a limit of 1000 and 900 bytes held, 200 more make 1100, and
    // the body stays at 900. ContentOverLimit() then tells this failure from other write errors.
    if (limit != 0 && static_cast<uint64_t>(response->getContentLength()) + bytes > limit) {
        CNSLog("%s: CURL write callback for response: %lx, body over the limit of %llu bytes", response->TransporterId(),
               hexOf(response), static_cast<unsigned long long>(limit));
        response->ContentOverLimit(true);
        return 0;
    }
    bool appended = false;
    if (bytes <= UINT32_MAX) {
        // An exception must not leave this function, since the caller is libcurl's C code.
        try {
            appended = response->appendContent(data, static_cast<unsigned int>(bytes));
        } catch (const std::bad_alloc&) {
            appended = false;
        }
    }
    if (!appended) {
        // Anything but the byte count fails the transfer with a write error.
        CNSLog("%s: CURL write callback for response: %lx, body too large", response->TransporterId(), hexOf(response));
        return 0;
    }
    CNSDbgLog("%s: CURL write callback for response: %lx, bytes received: %d", response->TransporterId(),
              hexOf(response), static_cast<int>(bytes));
    return bytes;
}

// ---------------------------------------------------------------------------
// Provider

FComHttpChunked::FComHttpChunked(const FComHttpChunked& other) : FComHttpBase(other) {}

FComHttpChunked::~FComHttpChunked()
{
    releaseCachedHandles();
}

FComHttpBase* FComHttpChunked::clone() const
{
    return new FComHttpChunked(*this);
}

void* FComHttpChunked::getThreadEasyHandle(FRef<FComHttpRequest> request, bool cached)
{
    // An easy handle must not be used by two threads at once, so the cache is keyed by thread.
    // sendRequest() and sendRequestChunked() pass false for cached and get a fresh handle for each
    // transfer.
    const unsigned long long thread = static_cast<unsigned long long>(pthread_self());
    const char* prefix = request->TransporterId();
    CURL* easy = nullptr;
    {
        // One lock for the whole process, which releaseCachedHandles() takes as well, so the cache
        // is not emptied during the lookup.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(initLock());
        if (cached) {
            easy = static_cast<CURL*>(getCachedThreadHandle(thread));
            if (easy) {
                return easy;
            }
        }
        easy = curl_easy_init();
        if (easy) {
            // releaseHandles() and the abort check depend on the context, so a handle without one
            // is given up.
            auto* context = new (std::nothrow) HandleContext;
            if (!context) {
                curl_easy_cleanup(easy);
                easy = nullptr;
            } else {
                curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(context));
                setCurlChunkedSessionOptions(easy, request);
                if (cached) {
                    putCachedThreadHandle(thread, easy);
                    CNSDbgLog("%s: curl_easy_handle %lx  created and cached for thread: %lx, request: %lx", prefix,
                              hexOf(easy), static_cast<unsigned long>(thread), hexOf(request.get()));
                } else {
                    CNSDbgLog("%s: curl_easy_handle %lx created, not cached for request: %lx", prefix, hexOf(easy),
                              hexOf(request.get()));
                }
            }
        }
    }
    if (!easy) {
        FLogRecord record;
        record << prefix << "failed to create curl session handle for thread " << thread;
        addLogRecord(record);
    }
    return easy;
}

void FComHttpChunked::releaseCachedHandles()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(initLock());
    for (long i = 0; i < m_handleCache.getCount(); ++i) {
        CURL* easy = static_cast<CURL*>(m_handleCache[i].value);
        if (!easy) {
            continue;
        }
        CNSDbgLog("%s: releasing curl handles %lx, %lx", "releaseCurlMultiHandles", hexOf(multiOf(easy)), hexOf(easy));
        releaseHandles(easy);
        // A released handle must never be handed out or released again.
        m_handleCache[i].value = nullptr;
    }
}

// Keeps one transfer listed in the provider's m_running while it runs. The list holds the address
// of the entry inside this object, so the object cannot be copied and must end before the multi
// handle is cleaned up. Both list changes take the provider's lock, which the cancel functions
// hold while they wake entries, so an entry cannot vanish in the middle of a wake-up.
class FComHttpChunked::RunningScope {
public:
    RunningScope(FComHttpChunked& provider, FComHttpRequest& request, CURLM* multi)
        : m_provider(provider), m_running{request.getAbortFlag().get(), multi}
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_provider);
        m_provider.m_running.push_back(&m_running);
    }
    ~RunningScope()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_provider);
        auto& list = m_provider.m_running;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Compared by address, because copies of one request share their abort flag and may
            // run at the same time.
            if (*it == &m_running) {
                list.erase(it);
                break;
            }
        }
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    FComHttpChunked& m_provider;
    Running m_running;
};

void FComHttpChunked::wake(Running& running)
{
    // The flag is set before the wake-up, so that the loop finds it when curl_multi_poll()
    // returns. The provider's lock must be held, or multi could be cleaned up meanwhile. A plain
    // request has no multi handle and notices the flag through progressCallback().
    running.flag->store(true, std::memory_order_release);
    if (running.multi) {
        curl_multi_wakeup(running.multi);
    }
}

void FComHttpChunked::cancelRequest(FComHttpRequest& request)
{
    CNSLog("FComHttpChunked cancelRequest");
    std::atomic<bool>* flag = request.getAbortFlag().get();
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    for (Running* running : m_running) {
        // Matching by flag also finds a copy, such as the one send() hands over. A request that is
        // not running is left as it is, and one that was cancelled keeps its set flag, so sending
        // it again is aborted too.
        if (running->flag == flag) {
            wake(*running);
        }
    }
}

void FComHttpChunked::cancelAll()
{
    CNSLog("FComHttpChunked (multi):cancelAll");
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    for (Running* running : m_running) {
        wake(*running);
    }
}

FRef<FComHttpResponse> FComHttpChunked::sendRequest(FRef<FComHttpRequest> request, const char* transporterId)
{
    request->TransporterId(transporterId);
    CURL* easy = static_cast<CURL*>(getThreadEasyHandle(request, false));
    if (!easy) {
        // No handle means a null reference, which the caller has to test for.
        return FRef<FComHttpResponse>();
    }
    const bool post = initRequestForHandle(request, easy, false);
    FRef<FComHttpResponse> response(new FComHttpResponse);
    response->TransporterId(transporterId);
    response->MaxContentLength(maxContentLengthFor(*request));
    if (!post) {
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(response.get()));
    }
    response->Provider(this);
    const char* prefix = request->TransporterId();

    {
        // The null says that there is no multi handle to wake; cancelling then works through the
        // flag and progressCallback() alone.
        RunningScope running(*this, *request, nullptr);
        // Goes round again only after a 407 for which RequestPassword() returned true; every other
        // outcome leaves the loop.
        for (int attempt = 1;; ++attempt) {
            const unsigned int timeout = request->TimeOut();
            const FGStr<char> url = FComMaskSecrets(narrow(request->getURL()).c_str());
            curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout));
            {
                FLogRecord record;
                record << prefix << "before curl_easy_perform" << url << "curl time_out value" << timeout;
                addLogRecord(record);
            }
            const CURLcode rc = curl_easy_perform(easy);
            {
                FLogRecord record;
                record << prefix << "curl_easy_perform" << url << "returned" << static_cast<int>(rc);
                addLogRecord(record);
            }
            if (rc != CURLE_OK) {
                FLogRecord record;
                record << prefix << "Curl-Error: " << curl_easy_strerror(rc) << " Code:" << static_cast<int>(rc);
                addLogRecord(record);
                response->Error(FComHttpErrorInvalidResponse);
                // A cancelled request is told apart first, by status 0; a timeout gives 408. A
                // transfer stopped at the body limit also arrives here, with ContentOverLimit()
                // set.
                if (request->isAborted()) {
                    response->StatusCode(0);
                } else if (rc == CURLE_OPERATION_TIMEDOUT) {
                    response->StatusCode(408);
                }
                break;
            }
            long status = -1;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            response->StatusCode(static_cast<unsigned short>(status & 0xFFFF));
            // Other statuses, 404 or 500 included, are returned without an error code, for the
            // caller to judge.
            if (status != 407) {
                break;
            }
            // Tested before the password is asked for, so that a cancelled request opens no such
            // question.
            if (request->isAborted()) {
                response->Error(FComHttpErrorInvalidResponse);
                response->StatusCode(0);
                break;
            }
            if (attempt >= MaxProxyAuthRequests) {
                CNSLog("%s: proxy refused %d requests, giving up", prefix, attempt);
                break;
            }
            sProxyUser credentials;
            FComProxyConfig::getSavedPassword(credentials);
            sProxyData proxy;
            FGStr<wchar_t> proxyText;
            const FGStr<wchar_t> fullUrl = request->getURL();
            FComProxyConfig::getCurlProxyServerString(fullUrl.c_str(), proxy, proxyText);
            if (!FComProxyConfig::RequestPassword(proxy, credentials)) {
                break;
            }
            // The proxy's refusal page is no part of the answer the caller
            // asked for.
            response->clearContent();
            setCurlChunkedSessionOptions(easy, request);
        }
    }
    releaseHandles(easy);
    return response;
}

// ---------------------------------------------------------------------------
// Chunked transfers

void* FComHttpChunked::initCurlMultiHandle(void* handle, const char* prefix)
{
    CURL* easy = static_cast<CURL*>(handle);
    if (!easy) {
        FLogRecord record;
        record << prefix << "Error: no curl easy handle for curl multi handle";
        addLogRecord(record);
        return nullptr;
    }
    CURLM* multi = curl_multi_init();
    HandleContext* context = contextOf(easy);
    if (multi && context) {
        CNSDbgLog("%s: Curl multi_handle created: %lx for easys_handle: %lx", prefix, hexOf(multi), hexOf(easy));
        curl_multi_add_handle(multi, easy);
        context->multi = multi;
    } else {
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        FLogRecord record;
        record << prefix << "Error: failed to create curl multi handle";
        addLogRecord(record);
    }
    CNSDbgLog("%s: curl handles created, multi_handle=%lx, curl=%lx", prefix, hexOf(multi), hexOf(easy));
    return multi;
}

int FComHttpChunked::invokeCurlMultiPerform(void* multiHandle, void* easyHandle, FRef<FComHttpRequest> request,
                                            FRef<FComHttpResponse> response, bool upload)
{
    // Drives one step of a chunked transfer. The result is the number of transfers still running,
    // so 1 for one that goes on and 0 for one that has ended; -1 stands for a libcurl failure, -2
    // for a timeout and -3 for an abort.
    CURLM* multi = static_cast<CURLM*>(multiHandle);
    CURL* easy = static_cast<CURL*>(easyHandle);
    unsigned int length = 0;
    long long remaining = 0;
    if (upload) {
        length = request->getContentLength();
        remaining = length;
    }
    // Resumes an upload that the read callback paused when the piece before ran out; without it
    // the new piece would not be read.
    curl_easy_pause(easy, CURLPAUSE_CONT);

    FGStr<char> prefix(request->TransporterId());
    prefix.append(upload ? " POST" : " GET");
    const auto start = std::chrono::steady_clock::now();
    // TimeOut() is in seconds, the loop counts milliseconds: 25 becomes 25000. 0 stays 0 and means
    // no limit.
    const unsigned long long limit = static_cast<unsigned long long>(request->TimeOut()) * 1000ULL;
    // Bytes already waiting in the response are delivered at once.
    const bool zeroWait = !upload && response->getContentLength() > 0;

    int running = 0;
    int countdown = 0;
    bool lastSeen = false;
    bool done = false;
    for (;;) {
        if (request->isAborted()) {
            CNSLog("%s: multi_handle: %lx, request aborted", prefix.c_str(), hexOf(multi));
            return -3;
        }
        // libcurl's wish bounds the wait: -1, no wish, gives 400 ms, 150 gives 150 and 5000 gives
        // 1400. The cap makes the loop come back to its own timeout check even when the server is
        // silent.
        long wish = -1;
        curl_multi_timeout(multi, &wish);
        long waitMs = 400;
        if (wish >= 0 && wish < 2000) {
            waitMs = wish;
        } else if (wish >= 2000) {
            waitMs = 1400;
        }
        if (zeroWait) {
            waitMs = 0;
        }
        int ready = 0;
        CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), &ready);
        if (code != CURLM_OK) {
            CNSLog("%s: curl_multi_poll(%lx) failed with error code: %d", prefix.c_str(), hexOf(multi), static_cast<int>(code));
            return -1;
        }
        if (request->isAborted()) {
            CNSLog("%s: multi_handle: %lx, request aborted", prefix.c_str(), hexOf(multi));
            return -3;
        }
        if (ready == 0 && upload) {
            CNSDbgLog("%s: Select returned 0, for POST socket, curl_timeo %ld, select timeout: %ld , max fd %d",
                      prefix.c_str(), wish, waitMs % 1000, ready);
        }
        do {
            code = curl_multi_perform(multi, &running);
        } while (code == CURLM_CALL_MULTI_PERFORM);
        if (code != CURLM_OK) {
            CNSLog("%s: after  curl_multi_perform: %lx, failed with code: %d", prefix.c_str(), hexOf(multi),
                   static_cast<int>(code));
            return -1;
        }
        unsigned long long received = 0;
        if (upload) {
            remaining = static_cast<long long>(length) - static_cast<long long>(request->getContentPosition());
        } else {
            received = response->getContentLength();
        }
        if (!done) {
            // A download step ends with the first bytes, not with the whole body; receiveChunk()
            // fetches the rest.
            if (!upload) {
                done = received > 0 || running == 0;
            } else if (!(remaining <= 0 && request->isLastChunk())) {
                // A piece that is not the last counts as done once the read callback has taken all
                // of it.
                done = running == 0 || (remaining <= 0 && countdown <= 0);
            } else {
                if (!lastSeen) {
                    // After the last piece is taken, up to four more rounds follow, in which
                    // libcurl can send the end of the body and read the answer: countdown goes 4,
                    // 3, 2, 1, 0. The transfer ending, running 0, stops this early.
                    lastSeen = true;
                    countdown = 4;
                } else {
                    countdown = running == 0 ? 0 : countdown - 1;
                }
                done = running == 0 || countdown <= 0;
            }
        }
        const auto elapsed = static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        // Comes after the test for done, so a step that finished on this round is not reported as
        // timed out.
        if (!done && limit != 0 && elapsed >= limit) {
            CNSDbgLog("%s: multi_handle: %lx, request timed out after %ld ms", prefix.c_str(), hexOf(multi),
                      static_cast<long>(elapsed));
            response->Error(FComHttpErrorInvalidResponse);
            response->StatusCode(408);
            return -2;
        }
        if (done) {
            return running;
        }
    }
}

FRef<FComHttpResponse> FComHttpChunked::sendRequestChunked(FRef<FComHttpRequest> request, void*& handle,
                                                           const char* transporterId)
{
    FRef<FComHttpResponse> response(new FComHttpResponse);
    response->TransporterId(transporterId);
    response->MaxContentLength(maxContentLengthFor(*request));
    request->TransporterId(transporterId);

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool upload = false;
    // handle carries the transfer between calls. Null starts a new one; otherwise the multi handle
    // is found through the easy handle's context, and the request options set at the start stay in
    // force.
    if (!handle) {
        easy = static_cast<CURL*>(getThreadEasyHandle(request, false));
        upload = isPostVerb(request->Verb());
        if (easy) {
            upload = initRequestForHandle(request, easy, true);
            multi = static_cast<CURLM*>(initCurlMultiHandle(easy, request->TransporterId()));
        }
        handle = easy;
    } else {
        easy = static_cast<CURL*>(handle);
        upload = isPostVerb(request->Verb());
        multi = multiOf(easy);
    }
    FGStr<char> prefix(request->TransporterId());
    prefix.append(upload ? " POST" : " GET");

    // With an easy handle but no multi handle, handle stays set, and the caller has to give it to
    // closeChunkedRequest().
    if (!easy || !multi) {
        CNSLog("%s: sendRequestChunked: %lx failed to get handle, multi_handle=%lx, easy_handle=%lx", prefix.c_str(),
               hexOf(request.get()), hexOf(multi), hexOf(easy));
        response->Error(FComHttpErrorTransfer);
        response->NativeErrorSource("libcurl");
        return response;
    }
    if (!upload) {
        // Renewed on each call, because each has a response of its own and the earlier one may be
        // gone.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(response.get()));
    }
    response->Provider(this);

    int result = 0;
    {
        // The inner block ends before releaseHandles() can run, so no other thread wakes a multi
        // handle that has been cleaned up.
        RunningScope running(*this, *request, multi);
        result = invokeCurlMultiPerform(multi, easy, request, response, upload);
    }
    unsigned int length = 0;
    unsigned int position = 0;
    request->getContent(length, position);
    // For a GET without content, position and length are both 0, so isLastChunk() alone decides;
    // it must be false if receiveChunk() is to continue with the handle.
    const bool finished = request->isLastChunk() && position >= length;
    long status = result < 0 ? result : 0;
    if (result == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            if (message->easy_handle != easy) {
                CNSLog("%s: sendRequestChunked: curl_multi_info_read message, multi_handle: %lx, msg for unknown "
                       "easy_handle %lx",
                       prefix.c_str(), hexOf(multi), hexOf(message->easy_handle));
            } else if (message->data.result != CURLE_OK) {
                status = -1;
                CNSLog("%s: sendRequestChunked: curl_multi_perform failed, multi_handle: %lx, easy_handle %lx, result %d",
                       prefix.c_str(), hexOf(multi), hexOf(easy), static_cast<int>(message->data.result));
            } else {
                status = -1;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                response->StatusCode(static_cast<unsigned short>(status & 0xFFFF));
                CNSDbgLog("%s, sendRequestChunked: curl_multi_perform completed, multi_handle: %lx, easy_handle %lx, "
                          "HTTP status: %d",
                          prefix.c_str(), hexOf(multi), hexOf(easy), static_cast<int>(status));
            }
        }
    }
    if (status < 0) {
        CNSLog("%s: sendRequestChunked: request failed with status: %d, multi_handle=%lx, easy_handle=%lx",
               prefix.c_str(), static_cast<int>(status), hexOf(multi), hexOf(easy));
    }
    // Released after failures as well. If more pieces are to come, handle stays with the caller,
    // who ends it with a last chunk or closeChunkedRequest().
    if (finished) {
        CNSDbgLog("%s: releasing curl handles %lx, %lx", "sendRequestChunked", hexOf(multi), hexOf(easy));
        releaseHandles(easy);
        handle = nullptr;
    }
    // An unfinished transfer, status 0, counts as success and is reported as 200. An answer other
    // than 200 becomes 503 with a transfer error: a 404 is visible only in the log.
    if (status != 0 && status != 200) {
        CNSLog("%s: sendRequestChunked failed with status code: %d for %lx easy handle %lx ", prefix.c_str(),
               static_cast<int>(status), hexOf(multi), hexOf(easy));
        response->StatusCode(503);
        response->Error(FComHttpErrorTransfer);
        response->NativeErrorSource("libcurl_multi_perform");
    } else {
        response->StatusCode(200);
    }
    return response;
}

FRef<FComHttpResponse> FComHttpChunked::receiveChunk(FRef<FComHttpRequest> request, FRef<FComHttpResponse> response,
                                                     void*& handle)
{
    // The response may be the one from the step before. Bytes still in it make this step return
    // without waiting, and new ones are added behind them, so the caller clears it once they are
    // used.
    FGStr<char> prefix(request->TransporterId());
    prefix.append(" GET");
    CURL* easy = static_cast<CURL*>(handle);
    if (!easy) {
        CNSLog("%s: receiveChunk: no libcurl request handle, easy_handle=%lx", prefix.c_str(), 0UL);
        response->Error(FComHttpErrorInvalidRequest);
        response->NativeErrorSource("receiveChunk: no request handle");
        return response;
    }
    CURLM* multi = multiOf(easy);
    if (!multi) {
        CNSLog("%s: receiveChunk: no libcurl multi_handle, easy_handle=%lx", prefix.c_str(), hexOf(easy));
        response->Error(FComHttpErrorTransfer);
        response->NativeErrorSource("receiveChunk: no libcurl multi_handle");
        return response;
    }
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(response.get()));
    response->Provider(this);
    // The limit is compared with what the response holds now, so clearing it between steps starts
    // the count again.
    response->MaxContentLength(maxContentLengthFor(*request));

    int result = 0;
    {
        RunningScope running(*this, *request, multi);
        result = invokeCurlMultiPerform(multi, easy, request, response, false);
    }
    long status = result < 0 ? result : 0;
    if (result == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            if (message->easy_handle != easy) {
                CNSLog("%s: receiveChunk: receiveChunk multi_handle=%lx, message for unknown curl_easy handle %lx",
                       prefix.c_str(), hexOf(multi), hexOf(message->easy_handle));
            } else if (message->data.result != CURLE_OK) {
                status = -1;
                CNSLog("%s: receiveChunk multi_handle %lx, easy_handle %lx: curl_multi_info_read failed with result %d ",
                       prefix.c_str(), hexOf(multi), hexOf(easy), static_cast<int>(message->data.result));
            } else {
                status = -1;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                response->StatusCode(static_cast<unsigned short>(status & 0xFFFF));
                CNSDbgLog("%s: receiveChunk multi_handle %lx, easy_handle %lx: response completed with status code %d",
                          prefix.c_str(), hexOf(multi), hexOf(easy), static_cast<int>(status));
            }
        }
    }
    if (status < 0) {
        CNSLog("%s: receiveChunk: request failed with status: %d, multi_handle=%lx, easy_handle=%lx", prefix.c_str(),
               static_cast<int>(status), hexOf(multi), hexOf(easy));
    }
    // Result 0 ends the transfer, and the nulled handle tells the caller that nothing more will
    // come. After a negative result the handle stays set and needs closeChunkedRequest().
    if (result == 0) {
        CNSDbgLog("%s: releasing curl handles %lx, %lx", "receiveChunk", hexOf(multi), hexOf(easy));
        releaseHandles(easy);
        handle = nullptr;
    }
    if (status != 0 && status != 200) {
        response->StatusCode(522);
        response->Error(FComHttpErrorTransfer);
        response->NativeErrorSource("libcurl_multi_perform");
    } else {
        response->StatusCode(200);
    }
    return response;
}

void FComHttpChunked::closeChunkedRequest(FRef<FComHttpRequest>, void* handle)
{
    // handle is null after a transfer that ended by itself, so calling this then does nothing. It
    // is passed by value: after a real release the caller's copy points to freed memory and must
    // not be used again.
    if (!handle) {
        return;
    }
    CURL* easy = static_cast<CURL*>(handle);
    CNSDbgLog("%s: releasing curl handles %lx, %lx", "closeChunkedRequest", hexOf(multiOf(easy)), hexOf(easy));
    releaseHandles(easy);
}

}  // namespace FSpace

extern "C" int FXCurlInit()
{
    // Belongs at program start, before other threads use libcurl, because the global set-up is not
    // thread-safe in all builds. Success is returned as 0, the value of CURLE_OK.
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        CNSLog("curl_global_init failed with  error code: %d", static_cast<int>(code));
    } else {
        CNSLog("curl_global_init succeeded, version: %s", curl_version());
    }
    return static_cast<int>(code);
}
