/*
 * Runs queued downloads on a worker thread that exists only while there is work. addDownload
 * appends an entry and makes sure a worker runs; thread_download takes entries from the front, and
 * process turns each into a request, repeats it after proxy authentication, and raises the closing
 * event on the worker thread. The object's own lock guards m_queue, m_current, m_running and
 * m_lastId; it is not held during a request or while process raises its events, so other threads
 * can queue meanwhile.
 */
#include "FComDownload.h"

#include <atomic>
#include <cstdlib>

#include "FComHttpCurl.h"
#include "FComProxy.h"

namespace FSpace {

namespace {

using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// Shared by all queues of the process and atomic, since a worker may read it while another thread
// sets it. 0 means not configured.
std::atomic<unsigned long long> configuredMaxBodyLength{0};

bool startsWith(const wchar_t* text, long length, const wchar_t* prefix)
{
    const long n = FStrLength(prefix);
    // Checked first, so that the loop below never reads past the end of a shorter text.
    if (length < n) {
        return false;
    }
    for (long i = 0; i < n; ++i) {
        if (text[i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Searches from up to, but not including, to; -1 when c is not there.
long findFirst(const wchar_t* text, long from, long to, wchar_t c)
{
    for (long i = from; i < to; ++i) {
        if (text[i] == c) {
            return i;
        }
    }
    return -1;
}

long findLast(const wchar_t* text, long from, long to, wchar_t c)
{
    for (long i = to - 1; i >= from; --i) {
        if (text[i] == c) {
            return i;
        }
    }
    return -1;
}

// The half-open range from..to; equal bounds give an empty text, which orNull later turns into
// null.
FGStr<wchar_t> piece(const wchar_t* text, long from, long to)
{
    return FGStr<wchar_t>(FStrToken<wchar_t>(text + from, to - from));
}

// Null for an empty text, as the request setters expect for "none".
const wchar_t* orNull(const FGStr<wchar_t>& text)
{
    return text.isEmpty() ? nullptr : text.c_str();
}

}  // namespace

unsigned long long FComDownload::maxBodyLength()
{
    const unsigned long long configured = configuredMaxBodyLength.load();
    if (configured != 0) {
        return configured;
    }
    const char* text = std::getenv(MaxBodyLengthVariable);
    if (text != nullptr && *text != 0) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // The whole text must be a number other than 0: "10MB" stops at the M and falls through to
        // the default.
        if (end != nullptr && *end == 0 && value != 0) {
            return value;
        }
    }
    return DefaultMaxBodyLength;
}

void FComDownload::setMaxBodyLength(unsigned long long bytes)
{
    configuredMaxBodyLength.store(bytes);
}

FComDownload::FComDownload(FRef<FComHttpBase> provider) : m_provider(provider)
{
    if (!m_provider) {
        m_provider = FRef<FComHttpBase>(new FComHttpChunked);
    }
    m_provider->Progress.add(new FComHttpBase::ProgressDelegate<FComDownload>(this, &FComDownload::Http_Progress));
}

FComDownload::~FComDownload()
{
    // Cancelled first, so that the wait below does not last as long as the running transfer.
    m_provider->cancelAll();
    m_provider->Progress.remove(new FComHttpBase::ProgressDelegate<FComDownload>(this, &FComDownload::Http_Progress));
    // A handler may queue more while the worker ends: wait until no worker runs.
    for (;;) {
        // Waited for without the lock, because the worker needs it to fetch its next entry and to
        // clear m_running.
        m_thread.waitForThread();
        Guard guard(*this);
        if (!m_running) {
            break;
        }
    }
}

int FComDownload::addDownload(const wchar_t* url, FRef<ByteStream> target)
{
    FRef<Download> download(new Download);
    download->target = target;
    int id = 0;
    {
        // Id and queue place are given under one lock, so entries are fetched in the order of
        // their ids even when several threads add at once.
        Guard guard(*this);
        id = ++m_lastId;
        download->id = id;
        const long length = FStrLength(url);
        if (length > 0) {
            download->url.append(url, length);
        }
        m_queue.add(download);
    }
    startThread();
    return id;
}

void FComDownload::startThread()
{
    // Held from the check of m_running to the start, so two callers cannot both start a worker. A
    // new worker cannot look at the queue before this returns.
    Guard guard(*this);
    if (m_running) {
        return;
    }
    m_running = true;
    m_thread.setRunning(true);
    if (!m_thread.execute(new FExecutor0V<void>(new FDelegator0V<FComDownload>(this, &FComDownload::thread_download)))) {
        // Tried again by the next addDownload.
        m_thread.setRunning(false);
        m_running = false;
    }
}

void FComDownload::thread_download()
{
    for (;;) {
        FRef<Download> download;
        {
            Guard guard(*this);
            // The empty check and the clearing of m_running share one lock. An addDownload at this
            // moment either has its entry seen here or finds m_running false and starts a new
            // worker; split apart, an entry could stay queued with no worker.
            if (m_queue.isEmpty()) {
                m_current = nullptr;
                m_running = false;
                return;
            }
            // Tells Http_Progress which id to report; the local reference keeps the entry alive
            // once the lock is gone.
            m_current = m_queue[0];
            download = m_current;
            m_queue.il_removeAt(0);
        }
        process(*download);
        // A download that did not complete never writes to its targets.
        download->textTarget = nullptr;
        download->target = nullptr;
    }
}

// Each return follows exactly one closing event: Failed without a usable answer, Completed for
// status 200, Rejected for any other status. Only a 407 can go round the loop again.
void FComDownload::process(Download& download)
{
    FRef<FComHttpBase> provider = m_provider;
    FRef<FComHttpRequest> request = createRequestFromUrl(download.url.c_str());
    if (!request) {
        onDownloadFailed(download.id, ErrorInvalidUrl, L"Invalid URL / internal error");
        return;
    }
    // Read anew for each download, so a changed limit applies from the next one on.
    provider->setMaxContentLength(maxBodyLength());
    for (int retries = 0;;) {
        FRef<FComHttpResponse> response;
        try {
            response = provider->sendRequest(request, "NoId");
        } catch (const FException&) {
            // An exception ends up on the same path as an empty response, so it does not leave the
            // worker's loop and the entries behind it still run.
            response = nullptr;
        }
        if (!response) {
            onDownloadFailed(download.id, ErrorNoResponse, L"Request failed / internal error");
            return;
        }
        if (response->Error() != 0) {
            FGStr<wchar_t> text(L"Error #");
            text.appendValueOf(response->NativeError());
            text.append(L" @ ");
            text.appendValueOf(response->NativeErrorSource());
            onDownloadFailed(download.id, response->Error(), text.c_str());
            return;
        }
        const unsigned short status = response->StatusCode();
        // Only 200 counts as success; another status that arrives here, 204 or 304 for example, is
        // rejected with its number as the code.
        if (status == 200) {
            // A view of the answer: the body is held once here and once in
            // the event's copy.
            unsigned int length = 0;
            const unsigned char* data = response->getContent(length);
            TFBinary<unsigned char> body;
            body.setData(const_cast<unsigned char*>(data), static_cast<long>(length), false);
            download.size = body.Size();
            long written = 0;
            if (download.textTarget) {
                download.textTarget->write(reinterpret_cast<const char*>(body.Data()), body.Size(), written);
            }
            if (download.target) {
                download.target->write(body.Data(), body.Size(), written);
            }
            // Released before the event, which carries empty references in their place; a handler
            // gets the body through content.
            download.textTarget = nullptr;
            download.target = nullptr;
            onDownloadCompleted(download.id, download.url.c_str(), FRef<ByteStream>(), FRef<CharStream>(), download.size,
                                body);
            return;
        }
        if (status == 407) {
            FGStr<wchar_t> user;
            FGStr<wchar_t> password;
            bool cancel = false;
            onProxyAuth(download.id, user, password, cancel);
            // retries counts the repeats: the first nine 407 answers pass with 0 to 8, and the
            // tenth finds 9 and is rejected.
            if (!cancel && retries < MaxProxyAuthRequests - 1) {
                ++retries;
                // With both texts empty the request is repeated and the saved credentials stay as
                // they are.
                if (!user.isEmpty() || !password.isEmpty()) {
                    // The provider offers the saved credentials to the proxy:
                    // the repeated request carries what the handler gave.
                    sProxyUser given;
                    given.user = user;
                    given.password = password;
                    FComProxyConfig::setSavedPassword(given);
                }
                continue;
            }
            onDownloadDenied(download.id, 407, L"Proxy Authentication failed");
            return;
        }
        onDownloadDenied(download.id, status, L"HTTP Status error");
        return;
    }
}

FRef<FComHttpRequest> FComDownload::createRequestFromUrl(const wchar_t* url)
{
    const long length = FStrLength(url);
    FComHttpRequest::ProtocolType protocol = FComHttpRequest::Http;
    long rest = 0;
    if (startsWith(url, length, L"http://")) {
        rest = 7;
    } else if (startsWith(url, length, L"https://")) {
        protocol = FComHttpRequest::Https;
        rest = 8;
    } else {
        return FRef<FComHttpRequest>();
    }

    long authorityEnd = findFirst(url, rest, length, L'/');
    FGStr<wchar_t> objectName(L"/");
    // The object name is everything from the first slash on, query included. Without a slash the
    // rest of the URL is the authority and "/" is requested.
    if (authorityEnd >= 0) {
        objectName = piece(url, authorityEnd, length);
    } else {
        authorityEnd = length;
    }
    FGStr<wchar_t> user;
    FGStr<wchar_t> password;
    long hostStart = rest;
    // Searched only up to authorityEnd, so an @ in the path is not taken for the end of
    // credentials.
    const long at = findFirst(url, rest, authorityEnd, L'@');
    if (at >= 0) {
        // The first colon divides, so a password may contain colons: "u:a:b" gives user "u" and
        // password "a:b".
        const long colon = findFirst(url, rest, at, L':');
        if (colon >= 0) {
            user = piece(url, rest, colon);
            password = piece(url, colon + 1, at);
        } else {
            user = piece(url, rest, at);
        }
        hostStart = at + 1;
    }
    FGStr<wchar_t> server;
    unsigned int port = 0;
    // Starts at hostStart, which keeps the colon between user and password out of the search.
    const long colon = findLast(url, hostStart, authorityEnd, L':');
    if (colon >= 0) {
        server = piece(url, hostStart, colon);
        for (long i = colon + 1; i < authorityEnd && url[i] >= L'0' && url[i] <= L'9'; ++i) {
            port = (port * 10 + static_cast<unsigned int>(url[i] - L'0')) % 65536;
        }
    } else {
        server = piece(url, hostStart, authorityEnd);
    }

    FRef<FComHttpRequest> request;
    try {
        request = m_provider->createRequest();
        request->Protocol(protocol);
        // 0 stands for no port given, also for "host:" with nothing after the colon; the request
        // then keeps the port it has.
        if (port != 0) {
            request->Port(static_cast<unsigned short>(port));
        }
        request->Username(orNull(user));
        request->Password(orNull(password));
        request->Server(orNull(server));
        request->ObjectName(objectName.c_str());
    } catch (const FException&) {
        // The caller sees the same empty reference as for an unknown scheme, and process reports
        // both as ErrorInvalidUrl.
        return FRef<FComHttpRequest>();
    }
    return request;
}

// Takes its own reference under the lock and raises the event after releasing it, so a slow
// handler does not hold up addDownload on other threads.
void FComDownload::Http_Progress(FComHttpBase*, FComHttpBase::ProgressArg& arg)
{
    FRef<Download> current;
    {
        Guard guard(*this);
        current = m_current;
    }
    if (current) {
        onDownloadProgress(current->id, arg.total, arg.received);
    }
}

// The values travel through arg in both directions. If no handler changes it, cancel stays false
// and both texts empty, and process repeats the request up to its limit.
void FComDownload::onProxyAuth(int id, FGStr<wchar_t>& user, FGStr<wchar_t>& password, bool& cancel)
{
    ProxyAuthArg arg;
    arg.id = id;
    arg.user = user;
    arg.password = password;
    arg.cancel = cancel;
    ProxyAuth.raise(this, arg);
    user = arg.user;
    password = arg.password;
    cancel = arg.cancel;
}

void FComDownload::onDownloadFailed(int id, int code, const wchar_t* text)
{
    FailedArg arg;
    arg.id = id;
    arg.code = code;
    arg.text = text;
    Failed.raise(this, arg);
}

// Uses the same argument type as Failed, but code is here the HTTP status, not an error code.
void FComDownload::onDownloadDenied(int id, int code, const wchar_t* text)
{
    FailedArg arg;
    arg.id = id;
    arg.code = code;
    arg.text = text;
    Rejected.raise(this, arg);
}

void FComDownload::onDownloadProgress(int id, long long total, long long received)
{
    ProgressArg arg;
    arg.id = id;
    arg.total = total;
    arg.received = received;
    Progress.raise(this, arg);
}

void FComDownload::onDownloadCompleted(int id, const wchar_t* url, FRef<ByteStream> target, FRef<CharStream> textTarget,
                                       long long size, TFBinary<unsigned char>& body)
{
    CompletedArg arg;
    arg.id = id;
    arg.url = url;
    arg.target = target;
    arg.textTarget = textTarget;
    arg.size = size;
    // body only views the response's bytes, which process lets go after the event; the copy stays
    // valid for a subscriber that keeps it.
    arg.content = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(body.Data(), body.Size()));
    Completed.raise(this, arg);
}

}  // namespace FSpace
