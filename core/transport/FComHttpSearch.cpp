/*
 * Asks all usable servers of a semicolon-separated list at once, one thread per candidate, and
 * announces the first whose answer passes a content check. search() creates a Run that its threads
 * share; thread_search drives askCandidate, and notifyCompletion lets the last thread to finish
 * close the run. The busy flag, the run's counters and flags and the list of started threads are
 * guarded by the object's own lock, while events are raised with that lock released, on the
 * candidates' threads. Finding a winner does not abort the other requests, so completion is
 * announced only after they have ended too.
 */
#include "FComHttpSearch.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace FSpace {

namespace {

using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// Shared by all search objects; 0 stands for the built-in RequestTimeOut.
std::atomic<unsigned int> g_requestTimeOut{0};

// Control characters count as blank along with the space: tab (9) and space (32) do, '!' (33) and
// the no-break space (160) do not. The unsigned cast keeps a negative wchar_t from passing as
// blank.
bool isBlank(wchar_t c)
{
    return static_cast<uint32_t>(c) <= 32;
}

// Cuts the end first, so the scan from the front can stop there and an all-blank piece comes out
// empty. Two blanks, "ab" and one blank: end goes from 5 to 4, start to 2, and the length is 2.
FGStr<wchar_t> trimmed(const FGStr<wchar_t>& piece)
{
    const wchar_t* text = piece.c_str();
    long end = piece.length();
    while (end > 0 && isBlank(text[end - 1])) {
        --end;
    }
    long start = 0;
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(text + start, end - start));
}

// Each byte widened to one character, up to the first zero byte.
void appendBytes(FGStr<wchar_t>& out, const char* text)
{
    if (text != nullptr) {
        out.appendValueOf(text);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// FComSearch hooks

void FComSearch::onSearchCanceled(FComSearch* sender)
{
    int zero = 0;
    Canceled.raise(sender, zero);
}

// The argument is copied in and back out, so a subscriber's changes reach the caller. If nobody
// changes cancel, the caller's own value stands.
void FComSearch::onSearchRequirement(FComSearch* sender, FGStr<wchar_t>& requirement, bool& cancel)
{
    SearchRequirementArg arg;
    arg.requirement = requirement;
    arg.cancel = cancel;
    Requirement.raise(sender, arg);
    requirement = arg.requirement;
    cancel = arg.cancel;
}

void FComSearch::onSearchWarning(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                                 const wchar_t* description)
{
    SearchWarningArg arg;
    arg.code = code;
    arg.nativeError = nativeError;
    arg.source = source;
    arg.description = description;
    Warning.raise(sender, arg);
}

void FComSearch::onSearchSucceeded(FComSearch* sender, const wchar_t* url, const unsigned char* data, long length)
{
    SearchSucceededArg arg;
    // The hook has the URL as listed; the event's subscribers want its host.
    FComUri uri;
    // A URL that cannot be parsed is handed on as it stands instead of a host.
    arg.host = url != nullptr && FComUri::parse(url, uri) && !!uri ? uri.Host() : FGStr<wchar_t>(url);
    if (length > 0 && data != nullptr) {
        arg.content.assign(data, length);
    }
    Succeeded.raise(sender, arg);
}

void FComSearch::onSearchFailed(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                                const wchar_t* description)
{
    SearchWarningArg arg;
    arg.code = code;
    arg.nativeError = nativeError;
    arg.source = source;
    arg.description = description;
    Failed.raise(sender, arg);
}

void FComSearch::onSearchCompleted(FComSearch* sender, bool found)
{
    bool arg = found;
    Completed.raise(sender, arg);
}

// ---------------------------------------------------------------------------
// FComSearchQuickestHttp

FComSearchQuickestHttp::FComSearchQuickestHttp(bool flag, const std::function<bool(const char*)>& contentCheck)
    : m_flag(flag), m_contentCheck(contentCheck ? contentCheck : std::function<bool(const char*)>(acceptAll))
{
}

// The threads hold a plain pointer to this object, so it must outlive them. Nothing is cancelled
// here; without an earlier cancel() this lasts until the open requests end.
FComSearchQuickestHttp::~FComSearchQuickestHttp()
{
    wait();
}

unsigned int FComSearchQuickestHttp::requestTimeOut()
{
    const unsigned int shortened = g_requestTimeOut.load();
    return shortened != 0 ? shortened : RequestTimeOut;
}

// Takes effect for requests prepared from now on; 0 restores the default.
void FComSearchQuickestHttp::setRequestTimeOut(unsigned int seconds)
{
    g_requestTimeOut.store(seconds);
}

void FComSearchQuickestHttp::setMaxContentLength(uint64_t bytes)
{
    m_provider.setMaxContentLength(bytes);
}

// Returns false when a search is already busy or no thread could be started. The lock is held
// throughout, so a thread that finishes early cannot lower the count before all of them have been
// started.
bool FComSearchQuickestHttp::search(const wchar_t* list)
{
    Guard guard(*this);
    if (m_busy) {
        return false;
    }
    forgetFinishedThreads();
    // A fresh Run for each search keeps late threads of a cancelled one from touching the new
    // counters.
    RunRef run(new Run);
    m_current = run;
    m_busy = true;
    m_currentRequest = list;

    FList<Candidate> candidates;
    const FGStr<wchar_t> copy(list);
    const FGStr<wchar_t>::Parts pieces = copy.split(FStrToken<wchar_t>(L";"), -1);
    for (long i = 0; i < pieces.getCount(); ++i) {
        const FGStr<wchar_t> piece = trimmed(pieces[i]);
        if (piece.isEmpty()) {
            continue;
        }
        FComUri uri(piece.c_str());
        if (!uri) {
            continue;
        }
        // The parsed form builds the request; the trimmed text is what a success reports.
        candidates.add(Candidate{uri, piece});
    }
    // Without a candidate one thread of its own reports the failure, so
    // that the search ends like any other.
    if (candidates.isEmpty()) {
        candidates.add(Candidate{});
    }
    // Set to the full number first, then lowered for each thread that fails to start. Three
    // candidates with one failed start leave 2, the number of notifyCompletion calls to expect.
    run->running = candidates.getCount();
    for (long i = 0; i < candidates.getCount(); ++i) {
        FRef<FThread_T<pthread_t*>> thread(new FThread_T<pthread_t*>);
        thread->setRunning(true);
        const bool started = thread->execute(new FExecutor3V<FComSearchQuickestHttp*, RunRef, Candidate>(
            new FDelegatorCdecl3V<FComSearchQuickestHttp*, RunRef, Candidate>(&thread_search), this, run,
            candidates[i]));
        if (!started) {
            --run->running;
            continue;
        }
        m_started.add(Started{thread, run});
    }
    if (run->running == 0) {
        // Not one thread: nothing would ever end the search.
        m_busy = false;
        return false;
    }
    return true;
}

// Clears the busy flag at once, so a new search may begin while the old threads are still winding
// down. The Canceled event comes later, from the last of them.
bool FComSearchQuickestHttp::cancel()
{
    Guard guard(*this);
    const bool wasBusy = m_busy;
    m_busy = false;
    if (m_current) {
        m_current->cancelled = true;
        if (wasBusy) {
            abortRun(*m_current);
            m_provider.cancelAll();
        }
    }
    return wasBusy;
}

// The caller holds the lock. Setting a flag only asks a request to stop; its thread still ends by
// itself.
void FComSearchQuickestHttp::abortRun(Run& run)
{
    for (long i = 0; i < run.requests.getCount(); ++i) {
        run.requests[i]->store(true, std::memory_order_release);
    }
}

bool FComSearchQuickestHttp::Busy()
{
    Guard guard(*this);
    return m_busy;
}

FGStr<wchar_t> FComSearchQuickestHttp::CurrentRequest()
{
    Guard guard(*this);
    return m_currentRequest;
}

void FComSearchQuickestHttp::setProperty(const wchar_t*, const wchar_t*) {}

FGStr<wchar_t> FComSearchQuickestHttp::getProperty(const wchar_t*)
{
    return FGStr<wchar_t>();
}

void FComSearchQuickestHttp::forgetFinishedThreads()
{
    // Backwards, so that a removal does not shift entries still to be visited.
    for (long i = m_started.getCount() - 1; i >= 0; --i) {
        if (!m_started[i].thread->isAlive()) {
            m_started.il_removeAt(i);
        }
    }
}

void FComSearchQuickestHttp::wait()
{
    FList<Started> started;
    {
        Guard guard(*this);
        // The waiting is done on a copy with the lock released, because ending threads need that
        // lock in notifyCompletion and would otherwise never finish. Threads started after this
        // copy are not waited for.
        started = m_started;
    }
    for (long i = 0; i < started.getCount(); ++i) {
        started[i].thread->waitForThread();
    }
    Guard guard(*this);
    forgetFinishedThreads();
}

// Counts the latest run only; threads of an earlier cancelled run are not included.
long FComSearchQuickestHttp::threadsRunning()
{
    Guard guard(*this);
    return m_current ? m_current->running : 0;
}

// Goes through the started threads rather than the current run, so it also reaches earlier
// cancelled runs. Their threads then skip notifyCompletion's work, which leaves the busy flag set
// until cancel() clears it.
void FComSearchQuickestHttp::terminateAllThreads()
{
    Guard guard(*this);
    for (long i = 0; i < m_started.getCount(); ++i) {
        Run& run = *m_started[i].run;
        run.terminated = true;
        abortRun(run);
    }
}

void FComSearchQuickestHttp::enableCertificateCheck(bool check)
{
    Guard guard(*this);
    m_certificateCheck = check;
}

FGStr<wchar_t> FComSearchQuickestHttp::getHttpConfig()
{
    Guard guard(*this);
    const FMStr<wchar_t> config = m_provider.getConfig();
    return FGStr<wchar_t>(FStrToken<wchar_t>(config));
}

void FComSearchQuickestHttp::setHttpConfig(const wchar_t* config)
{
    Guard guard(*this);
    m_provider.setConfig(config);
}

FGStr<wchar_t> FComSearchQuickestHttp::getProxyServer()
{
    Guard guard(*this);
    return m_proxyServer;
}

FGStr<wchar_t> FComSearchQuickestHttp::getProxyUser()
{
    Guard guard(*this);
    return m_proxyUser;
}

FGStr<wchar_t> FComSearchQuickestHttp::getProxyPass()
{
    Guard guard(*this);
    return m_proxyPass;
}

void FComSearchQuickestHttp::setProxyServer(const wchar_t* server)
{
    Guard guard(*this);
    m_proxyServer = server;
}

void FComSearchQuickestHttp::setProxyUser(const wchar_t* user)
{
    Guard guard(*this);
    m_proxyUser = user;
}

void FComSearchQuickestHttp::setProxyPass(const wchar_t* password)
{
    Guard guard(*this);
    m_proxyPass = password;
}

void FComSearchQuickestHttp::setHttpVersion(FComHttpRequest::VersionType version)
{
    Guard guard(*this);
    m_version = version;
}

// Candidate threads call this while preparing a request, so a change also applies to a repeat
// after a 407.
FComHttpRequest::VersionType FComSearchQuickestHttp::getHttpVersion()
{
    Guard guard(*this);
    return m_version;
}

// ---------------------------------------------------------------------------
// A candidate's thread

void FComSearchQuickestHttp::thread_search(FComSearchQuickestHttp* search, RunRef run, Candidate candidate)
{
    // The placeholder for a list without usable entries has no URI and goes straight to the
    // completion step.
    if (!!candidate.uri) {
        while (search->askCandidate(run, candidate.uri, candidate.listed)) {
        }
    }
    search->notifyCompletion(run);
}

// Returns true only when the candidate should be asked again, which happens after a 407 that a
// subscriber chose not to stop. Each repeat builds a new request.
bool FComSearchQuickestHttp::askCandidate(const RunRef& run, const FComUri& candidate, const FGStr<wchar_t>& listed)
{
    const FGStr<wchar_t> uri = candidate.AbsoluteUri();
    FRef<FComHttpRequest> request;
    try {
        request = m_provider.createRequest();
        request->Protocol(candidate.Scheme() == L"https:" ? FComHttpRequest::Https : FComHttpRequest::Http);
        request->Verb(L"GET");
        request->Version(getHttpVersion());
        request->Server(candidate.Host().c_str());
        if (candidate.Port() != 0) {
            request->Port(candidate.Port());
        }
        request->ObjectName(candidate.PathAndQuery().c_str());
        request->TimeOut(requestTimeOut());
    } catch (const FException& error) {
        // Reported like a failure of the HTTP component, so the search
        // still completes.
        FGStr<wchar_t> description(L"Error #0 in [");
        appendBytes(description, error.what());
        description.append(L"]: ");
        description.append(uri);
        candidateFailure(run, FComHttpErrorInvalidRequest, 0, L"Http Component error", description.c_str());
        return false;
    }
    {
        Guard guard(*this);
        // Checking and registering under one lock leaves no gap for cancel(): either it finds this
        // flag in the list, or this thread sees the run as cancelled. A winner also stops
        // candidates that have not sent yet.
        if (run->cancelled || run->winner || run->terminated) {
            return false;
        }
        run->requests.add(request->getAbortFlag());
    }
    FRef<FComHttpResponse> response;
    try {
        response = request->send();
    } catch (const FException&) {
        // Treated as no response: the candidate ends without a warning or a recorded code.
        response = nullptr;
    }
    {
        Guard guard(*this);
        for (long i = run->requests.getCount() - 1; i >= 0; --i) {
            // Compared by address, since the flag object itself identifies the request.
            if (run->requests[i].get() == request->getAbortFlag().get()) {
                run->requests.il_removeAt(i);
                break;
            }
        }
        if (run->terminated) {
            return false;
        }
    }
    if (!response) {
        return false;
    }

    if (response->Error() != 0) {
        FGStr<wchar_t> description(L"Error #");
        description.appendValueOf(response->NativeError());
        description.append(L" in [");
        appendBytes(description, response->NativeErrorSource());
        description.append(L"]: ");
        description.append(uri);
        candidateFailure(run, response->Error(), response->NativeError(), L"Http Component error", description.c_str());
        return false;
    }
    const unsigned short status = response->StatusCode();
    if (status == 200) {
        unsigned int length = 0;
        const unsigned char* body = response->getContent(length);
        // NUL-terminated for the check; no copy for an empty body.
        char* copy = nullptr;
        if (length > 0 && body != nullptr) {
            copy = new char[static_cast<size_t>(length) + 1];
            std::memcpy(copy, body, length);
            copy[length] = 0;
        }
        // Runs without the lock, possibly on several threads at once, so the check must tolerate
        // that. It gets null for an empty body and sees text only up to the first zero byte, while
        // subscribers get the full length.
        const bool accepted = m_contentCheck(copy);
        if (accepted) {
            bool first = false;
            {
                Guard guard(*this);
                // Decided under the lock so that one candidate at most wins; a later accepted
                // answer is dropped silently.
                if (!run->winner && !run->cancelled && !run->terminated) {
                    run->winner = true;
                    first = true;
                }
            }
            if (first) {
                onSearchSucceeded(this, listed.c_str(), body, static_cast<long>(length));
            }
        } else {
            FGStr<wchar_t> description(L"Content check failed for: ");
            description.append(uri);
            description.append(L" Content: ");
            appendBytes(description, copy);
            candidateFailure(run, -1, -1, L"LocalCheck", description.c_str());
        }
        delete[] copy;
        return false;
    }
    if (status == 407) {
        FGStr<wchar_t> requirement(L"proxy");
        // Stopping is the default, so a 407 counts as a failure unless a subscriber clears this.
        bool stop = true;
        onSearchRequirement(this, requirement, stop);
        if (!stop) {
            return true;
        }
        candidateFailure(run, 407, response->NativeError(), L"Http-Status 407", L"Proxy authentication failed");
        return false;
    }
    // A 404, for example, is reported with code 404 and source "Http-Error: 404".
    FGStr<wchar_t> source(L"Http-Error: ");
    source.appendValueOf(static_cast<int>(status));
    candidateFailure(run, status, response->NativeError(), source.c_str(), uri.c_str());
    return false;
}

void FComSearchQuickestHttp::candidateFailure(const RunRef& run, int code, int nativeError, const wchar_t* source,
                                              const wchar_t* description)
{
    bool report = false;
    {
        Guard guard(*this);
        report = !run->winner && !run->cancelled && !run->terminated;
        // Keeps the earliest failure in time, not in list order, for the final report; 0 means
        // none so far. It is recorded even when the warning is suppressed.
        if (run->firstCode == 0) {
            run->firstCode = code;
            run->firstNative = nativeError;
        }
    }
    if (report) {
        onSearchWarning(this, code, nativeError, source, description);
    }
}

void FComSearchQuickestHttp::notifyCompletion(const RunRef& run)
{
    long count = 0;
    bool winner = false;
    bool cancelled = false;
    int firstCode = 0;
    int firstNative = 0;
    {
        Guard guard(*this);
        // A stopped thread ends silently and stays counted.
        if (run->terminated) {
            return;
        }
        // Takes the value before the decrement. With two threads the first gets 2 and leaves, the
        // second gets 1 and closes the run.
        count = run->running--;
        winner = run->winner;
        cancelled = run->cancelled;
        firstCode = run->firstCode;
        firstNative = run->firstNative;
    }
    if (count > 1) {
        return;
    }
    // Failed comes before Completed(false). With no recorded code, as for an empty list, it
    // carries -1.
    if (!winner && !cancelled) {
        onSearchFailed(this, firstCode != 0 ? firstCode : -1, firstNative, L"Http-Search-Module", L"No server found");
    }
    {
        Guard guard(*this);
        // Checked again because the lock was released while Failed was raised.
        if (run->terminated) {
            return;
        }
        // A cancelled search is no longer the one that holds the flag.
        if (m_current.get() == run.get()) {
            m_busy = false;
        }
    }
    // The busy flag is already cleared here, so a subscriber to Completed finds the search free
    // for another call.
    if (cancelled) {
        onSearchCanceled(this);
    } else {
        onSearchCompleted(this, winner);
    }
}

}  // namespace FSpace
