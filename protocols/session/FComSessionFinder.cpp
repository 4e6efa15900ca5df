/*
 * Finds a server for a session number in two steps that report through virtual hooks: findServers
 * obtains the ranges, by download or from those already held, and challengeBestServer races the
 * hosts whose range fits the number. Searches answer through event handlers, and each handler here
 * that calls a hook first takes a HookScope, which admits nothing more once stopFinder has begun.
 * The finder lock guards the list, the ranges and the update address. The start lock makes
 * checking for a stop and starting a search or worker one step, and the gate lock guards the stop
 * flag and the hook count. Where both are needed, the start lock is taken before the gate lock.
 */
#include "FComSessionFinder.h"

#include <algorithm>
#include <cwchar>
#include <string>

namespace FSpace {

namespace {

// Each wide character keeps its low byte.
FGStr<char> narrowed(const FGStr<wchar_t>& text)
{
    return FGStr<char>(text.str());
}

// The answer's bytes up to the first zero byte.
// The authority (host and any port) of the list entry whose host the search
// reported: the search names the host alone, and an update address needs
// the port too. The host itself when no entry matches.
FGStr<wchar_t> updateAuthority(const wchar_t* list, const FGStr<wchar_t>& host)
{
    const std::wstring wanted = host.isEmpty() ? std::wstring() : std::wstring(host.c_str());
    const std::wstring all = list != nullptr ? list : L"";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L';', start);
        if (end == std::wstring::npos) {
            // The last entry has no separator after it; taking the end of the text here puts start
            // beyond the size, which ends the loop.
            end = all.size();
        }
        std::wstring url = all.substr(start, end - start);
        start = end + 1;
        const size_t scheme = url.find(L"://");
        if (scheme != std::wstring::npos) {
            url.erase(0, scheme + 3);
        }
        // For the entry "alpha:8080/list" the authority is "alpha:8080" and the name "alpha", so a
        // search that reported "ALPHA" gets "alpha:8080" back.
        const std::wstring authority = url.substr(0, url.find(L'/'));
        const std::wstring name = authority.substr(0, authority.find(L':'));
        // The sizes must agree first, because std::equal reads as many characters of wanted as
        // name has.
        if (name.size() == wanted.size() &&
            std::equal(name.begin(), name.end(), wanted.begin(), [](wchar_t a, wchar_t b) {
                const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
                return fold(a) == fold(b);
            })) {
            return FGStr<wchar_t>(authority.c_str());
        }
    }
    return host;
}

FGStr<char> answerText(const TFBinary<unsigned char>& content)
{
    if (content.Data() == nullptr || content.Size() <= 0) {
        return FGStr<char>();
    }
    // The body need not end in a zero, so the first copy is bounded by its size; the second is
    // made from the bare pointer and so ends at the first zero byte.
    FGStr<char> text(FStrToken<char>(reinterpret_cast<const char*>(content.Data()), content.Size()));
    return FGStr<char>(text.str());
}

wchar_t lowerLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// The finders whose hooks run on this thread, innermost last: stopFinder
// from inside a hook waits only for the other threads' calls.
thread_local FList<const FComSessionFinder*> t_admitted;

long admittedHere(const FComSessionFinder* finder)
{
    // The count can exceed one: a hook that calls challengeBestServer with a single range held
    // enters a second hook on the same thread.
    long n = 0;
    for (const FComSessionFinder* f : t_admitted) {
        n += f == finder ? 1 : 0;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hook admission

FComSessionFinder::HookScope::HookScope(FComSessionFinder& finder) : m_finder(finder)
{
    // The stop flag is tested and the count raised under one lock, so stopFinder either sees this
    // call in the count and waits for it, or the call is refused.
    std::lock_guard<std::mutex> guard(m_finder.m_gateLock);
    if (!m_finder.m_stopped) {
        ++m_finder.m_hooksActive;
        m_admitted = true;
    }
    if (m_admitted) {
        t_admitted.add(&m_finder);
    }
}

FComSessionFinder::HookScope::~HookScope()
{
    if (!m_admitted) {
        return;
    }
    // The search runs from the innermost entry and removes just one, so outer admissions of the
    // same finder, and those of other finders on this thread, stay listed.
    for (long i = t_admitted.getCount() - 1; i >= 0; --i) {
        if (t_admitted[i] == &m_finder) {
            t_admitted.il_removeAt(i);
            break;
        }
    }
    std::lock_guard<std::mutex> guard(m_finder.m_gateLock);
    --m_finder.m_hooksActive;
    // Notifying with the lock still held matters at teardown: the waiter in stopFinder cannot go
    // on, and so cannot let the condition variable be destroyed, before this call has returned.
    m_finder.m_gateIdle.notify_all();
}

// ---------------------------------------------------------------------------
// Construction and teardown

FComSessionFinder::FComSessionFinder()
    : m_updateSearch(false, checkUpdateServerContent),
      m_bestSearch(false, FComSearchQuickestHttp::acceptAll),
      m_urlCheckSearch(false, FComSearchQuickestHttp::acceptAll),
      m_existence(new bool(true))
{
    m_updateSearch.enableCertificateCheck(false);
    m_bestSearch.enableCertificateCheck(false);
    m_urlCheckSearch.enableCertificateCheck(false);

    // The update search's configuration is the common starting point: the other two searches and
    // the stored context take it over, so all of them begin with the same settings.
    const FGStr<wchar_t> config = m_updateSearch.getHttpConfig();
    m_bestSearch.setHttpConfig(config.c_str());
    m_context.HttpConfig(config.c_str());
    m_urlCheckSearch.setHttpConfig(config.c_str());
    applyBodyLimit();

    using Self = FComSessionFinder;
    // The delegates hold a bare pointer to this finder, so the search threads must have ended
    // before it goes; stopFinder sees to that.
    m_urlCheckSearch.Canceled.add(new FComSearch::SearchCanceledDelegate<Self>(this, &Self::URLCheck_Canceled));
    m_urlCheckSearch.Requirement.add(
        new FComSearch::SearchRequirementDelegate<Self>(this, &Self::URLCheck_Requirement));
    m_urlCheckSearch.Warning.add(new FComSearch::SearchWarningDelegate<Self>(this, &Self::URLCheck_Warning));
    m_urlCheckSearch.Succeeded.add(new FComSearch::SearchSucceededDelegate<Self>(this, &Self::URLCheck_Succeeded));
    m_urlCheckSearch.Failed.add(new FComSearch::SearchFailedDelegate<Self>(this, &Self::URLCheck_Failed));
    m_urlCheckSearch.Completed.add(new FComSearch::SearchCompletedDelegate<Self>(this, &Self::URLCheck_Completed));

    m_updateSearch.Canceled.add(new FComSearch::SearchCanceledDelegate<Self>(this, &Self::UpdateSvr_Canceled));
    m_updateSearch.Requirement.add(new FComSearch::SearchRequirementDelegate<Self>(this, &Self::UpdateSvr_Requirement));
    m_updateSearch.Warning.add(new FComSearch::SearchWarningDelegate<Self>(this, &Self::UpdateSvr_Warning));
    m_updateSearch.Succeeded.add(new FComSearch::SearchSucceededDelegate<Self>(this, &Self::UpdateSvr_Succeeded));
    m_updateSearch.Failed.add(new FComSearch::SearchFailedDelegate<Self>(this, &Self::UpdateSvr_Failed));
    m_updateSearch.Completed.add(new FComSearch::SearchCompletedDelegate<Self>(this, &Self::UpdateSvr_Completed));

    m_bestSearch.Canceled.add(new FComSearch::SearchCanceledDelegate<Self>(this, &Self::KmoSvr_Canceled));
    m_bestSearch.Requirement.add(new FComSearch::SearchRequirementDelegate<Self>(this, &Self::KmoSvr_Requirement));
    m_bestSearch.Warning.add(new FComSearch::SearchWarningDelegate<Self>(this, &Self::KmoSvr_Warning));
    m_bestSearch.Succeeded.add(new FComSearch::SearchSucceededDelegate<Self>(this, &Self::KmoSvr_Succeeded));
    m_bestSearch.Failed.add(new FComSearch::SearchFailedDelegate<Self>(this, &Self::KmoSvr_Failed));
    m_bestSearch.Completed.add(new FComSearch::SearchCompletedDelegate<Self>(this, &Self::KmoSvr_Completed));

    const FGStr<wchar_t> list = getDefaultInitServerList();
    m_strUpdateServerList.assign(FStrToken<wchar_t>(list));
}

FComSessionFinder::~FComSessionFinder()
{
    stopFinder();
    // The searches wait for their own threads once more as they go.
}

void FComSessionFinder::stopFinder()
{
    {
        std::unique_lock<std::mutex> guard(m_gateLock);
        m_stopped = true;
        if (m_existence) {
            *m_existence = false;
        }
        // Calls admitted on this very thread cannot return while it waits here, so the wait ends
        // when they are the only ones left rather than at zero.
        const long own = admittedHere(this);
        m_gateIdle.wait(guard, [this, own] { return m_hooksActive == own; });
    }
    FList<FRef<FThread_T<pthread_t*>>> workers;
    {
        // No search or worker starts after this block.
        Guard guard(m_startLock);
        // findServers holds the start lock from its stop check until its worker is listed. A start
        // that passed the check just before the flag was set is therefore complete by now, and its
        // worker is among those joined below.
        workers = m_workers;
        m_workers.removeAll();
    }
    // Requests in flight are aborted at once, not after waits of 100 ms for
    // the threads to end by themselves: an aborted request ends its thread
    // cleanly, without raising, so waiting first would only hold the
    // teardown up to a second.
    for (FComSearchQuickestHttp* search : {&m_updateSearch, &m_bestSearch, &m_urlCheckSearch}) {
        search->cancel();
        search->terminateAllThreads();
    }
    // Every search was cancelled in the loop before, so their threads wind down side by side while
    // this loop waits for one after the other.
    for (FComSearchQuickestHttp* search : {&m_updateSearch, &m_bestSearch, &m_urlCheckSearch}) {
        search->wait();
    }
    for (long i = 0; i < workers.getCount(); ++i) {
        workers[i]->waitForThread();
    }
}

bool FComSessionFinder::startsAllowed()
{
    // The answer can be out of date as soon as the gate lock is released. Only a caller that holds
    // the start lock until its search or worker is started can rely on it, since stopFinder passes
    // through that lock before it cancels anything.
    std::lock_guard<std::mutex> guard(m_gateLock);
    return !m_stopped;
}

bool FComSessionFinder::isStopping()
{
    return !startsAllowed();
}

FRef<bool> FComSessionFinder::Existence()
{
    std::lock_guard<std::mutex> guard(m_gateLock);
    return m_existence;
}

void FComSessionFinder::applyBodyLimit()
{
    // The limit is read anew at each call, and findServers and challengeBestServer call this
    // before they start a search, so a changed setting takes effect without a new finder.
    const unsigned long long limit = searchMaxLength();
    m_updateSearch.setMaxContentLength(limit);
    m_bestSearch.setMaxContentLength(limit);
    m_urlCheckSearch.setMaxContentLength(limit);
}

void FComSessionFinder::logFComSessionFinder(const FGStr<wchar_t>&) {}

void FComSessionFinder::log(const FGStr<wchar_t>& line)
{
    logFComSessionFinder(line);
}

// ---------------------------------------------------------------------------
// The server list

bool FComSessionFinder::findServers()
{
    FGStr<wchar_t> list;
    bool held = false;
    {
        // The list and the choice of path are read together under the finder lock, which is
        // released before the start lock is taken, so neither lock is held while waiting for the
        // other.
        Guard guard(m_finderLock);
        list = FGStr<wchar_t>(FStrToken<wchar_t>(m_strUpdateServerList));
        held = !m_serverRanges.isEmpty();
    }
    Guard start(m_startLock);
    if (!startsAllowed()) {
        return false;
    }
    if (!held) {
        applyBodyLimit();
        return m_updateSearch.search(list.c_str());
    }
    // Workers that have finished are joined and dropped here, so repeated calls do not pile up
    // threads. The loop runs backwards because a removal shifts the later entries.
    for (long i = m_workers.getCount() - 1; i >= 0; --i) {
        if (!m_workers[i]->isAlive()) {
            m_workers[i]->waitForThread();
            m_workers.il_removeAt(i);
        }
    }
    // Ranges already held are reported from a thread of their own, so the hook does not run inside
    // the caller's findServers call.
    FRef<FThread_T<pthread_t*>> worker(new FThread_T<pthread_t*>);
    worker->setRunning(true);
    const bool started = worker->execute(new FExecutor1V<TFBinary<unsigned char>>(
        new FDelegator1V<FComSessionFinder, TFBinary<unsigned char>>(this, &FComSessionFinder::thread_dummy),
        TFBinary<unsigned char>()));
    // Only a worker that really started is listed, since stopFinder joins whatever the list holds.
    if (started) {
        m_workers.add(worker);
    }
    return started;
}

void FComSessionFinder::thread_dummy(TFBinary<unsigned char>)
{
    // The argument exists only to fit the delegate's type. If stopFinder began first, the job ends
    // without a hook and its thread is simply joined.
    HookScope scope(*this);
    if (scope) {
        onServerListRetrieved();
    }
}

void FComSessionFinder::UpdateSvr_Succeeded(FComSearch*, FComSearch::SearchSucceededArg& arg)
{
    HookScope scope(*this);
    if (!scope) {
        return;
    }
    bool found = false;
    {
        Guard guard(m_finderLock);
        const FGStr<char> text = answerText(arg.content);
        if (text.isEmpty()) {
            // An empty answer leaves the held ranges as they are.
            found = false;
        } else {
            const FGStr<wchar_t> wide(text.str());
            // A non-empty answer replaces the held ranges even when no line of it decodes.
            // "1-2-3:a" passes checkUpdateServerContent, yet its three bounds make the decoder
            // skip it; the ranges are then empty and the next findServers downloads again.
            m_serverRanges = decodeServerList(wide.c_str());
            found = !m_serverRanges.isEmpty();
            if (found) {
                m_strUpdateServerAddress = updateAuthority(m_strUpdateServerList.c_str(), arg.host);
            }
        }
    }
    // The hook runs after the finder lock is released, so it may go straight on to
    // challengeBestServer, which takes that lock itself.
    if (found) {
        onServerListRetrieved();
    } else {
        onServerListMissing();
    }
}

FGStr<wchar_t> FComSessionFinder::UpdateServerAddress() const
{
    Guard guard(m_finderLock);
    return m_strUpdateServerAddress;
}

void FComSessionFinder::UpdateServerAddress(const wchar_t* host)
{
    // Copying before locking keeps the time under the finder lock down to the assignment.
    const FGStr<wchar_t> copy(host);
    Guard guard(m_finderLock);
    m_strUpdateServerAddress = copy;
}

void FComSessionFinder::UpdateSvr_Warning(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        // The narrowed strings are temporaries that last until the hook returns; a hook that needs
        // the text later must copy it.
        onServerListFailure(arg.code, narrowed(arg.source).c_str(), narrowed(arg.description).c_str());
    }
}

void FComSessionFinder::UpdateSvr_Failed(FComSearch*, FComSearch::SearchWarningArg&)
{
    HookScope scope(*this);
    if (scope) {
        // The failure's details are not passed on: to the session this looks the same as an answer
        // that held no usable range.
        onServerListMissing();
    }
}

void FComSessionFinder::UpdateSvr_Requirement(FComSearch*, FComSearch::SearchRequirementArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        // The flag goes by reference, so what the hook writes lands in the search's own argument.
        onServerAuthRequired(arg.cancel);
    }
}

void FComSessionFinder::UpdateSvr_Canceled(FComSearch*, int&) {}

void FComSessionFinder::UpdateSvr_Completed(FComSearch*, bool&) {}

// ---------------------------------------------------------------------------
// The race

bool FComSessionFinder::challengeBestServer(int number)
{
    // The filter below removes entries, so it works on a copy; the held ranges stay whole for the
    // next number.
    FList<ServerRange> ranges;
    {
        Guard guard(m_finderLock);
        ranges = m_serverRanges;
    }
    if (!startsAllowed()) {
        return false;
    }
    if (ranges.getCount() == 1) {
        // One range is not raced: its first host wins, whatever the number.
        FGStr<wchar_t> host = ranges[0].hosts.isEmpty() ? FGStr<wchar_t>() : ranges[0].hosts[0];
        const wchar_t* text = host.c_str();
        const wchar_t* scheme = std::wcsstr(text, L"://");
        const FGStr<wchar_t> winner(scheme != nullptr ? scheme + 3 : text);
        HookScope scope(*this);
        if (!scope) {
            return false;
        }
        onServerChallengeFinished(false, winner.c_str());
        return true;
    }
    // With 1-100 and 50-200 held, 150 leaves only the second range, while 70 keeps both and all
    // their hosts race. Zero or a negative number skips the filter and races every range.
    if (number > 0) {
        for (long i = ranges.getCount() - 1; i >= 0; --i) {
            if (number < ranges[i].from || number > ranges[i].to) {
                ranges.il_removeAt(i);
            }
        }
    }
    // This is reached when no range is held at all as well as when none contains the number.
    if (ranges.isEmpty()) {
        HookScope scope(*this);
        if (scope) {
            onServerChallengeInvalid(number);
        }
        return false;
    }
    FMStr<wchar_t> candidates;
    for (const ServerRange& range : ranges) {
        for (const FGStr<wchar_t>& host : range.hosts) {
            FGStr<wchar_t> url(host);
            for (wchar_t* p = url.str(); p != nullptr && *p != 0; ++p) {
                *p = lowerLetter(*p);
            }
            if (!FStrStartsWith(url, L"http://") && !FStrStartsWith(url, L"https://")) {
                FGStr<wchar_t> prefixed(L"http://");
                prefixed.append(FStrToken<wchar_t>(url));
                url = prefixed;
            }
            if (url.isEmpty() || url.c_str()[url.length() - 1] != L'/') {
                url.append(FStrToken<wchar_t>(L"/"));
            }
            candidates.appendValueOf(url.c_str());
            candidates.appendValueOf(L";");
        }
    }
    Guard start(m_startLock);
    // The stop is checked again, now under the start lock: stopFinder may have begun since the
    // first check, while the candidates were being built.
    if (!startsAllowed()) {
        return false;
    }
    applyBodyLimit();
    return m_bestSearch.search(FGStr<wchar_t>(FStrToken<wchar_t>(candidates)).c_str());
}

void FComSessionFinder::KmoSvr_Succeeded(FComSearch*, FComSearch::SearchSucceededArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        onServerChallengeFinished(false, arg.host.c_str());
    }
}

void FComSessionFinder::KmoSvr_Warning(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        onServerChallengeError(arg.code, arg.description.c_str(), narrowed(arg.source).c_str());
    }
}

void FComSessionFinder::KmoSvr_Failed(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        // Success and failure share this hook: with the flag true the text is the error's
        // description, not a host.
        onServerChallengeFinished(true, arg.description.c_str());
    }
}

void FComSessionFinder::KmoSvr_Requirement(FComSearch*, FComSearch::SearchRequirementArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        onServerAuthRequired(arg.cancel);
    }
}

void FComSessionFinder::KmoSvr_Canceled(FComSearch*, int&) {}

void FComSessionFinder::KmoSvr_Completed(FComSearch*, bool&) {}

}  // namespace FSpace
