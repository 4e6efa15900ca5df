#pragma once

// Background searches: the quickest of several HTTP servers. One GET per
// candidate, all at once, each on a thread of its own; the first 200 answer
// whose body passes the owner's check wins.

#include <functional>

#include "FComHttp.h"
#include "FComHttpCurl.h"
#include "FComUri.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSearch {
public:
    struct SearchWarningArg {
        int code = 0;
        int nativeError = 0;
        FGStr<wchar_t> source;
        FGStr<wchar_t> description;
    };

    struct SearchRequirementArg {
        FGStr<wchar_t> requirement;
        // A handler that has arranged new proxy credentials clears it to have
        // the request sent again.
        bool cancel = true;
    };

    struct SearchSucceededArg {
        FGStr<wchar_t> host;
        TFBinary<unsigned char> content;
    };

    template <class T>
    class SearchCanceledDelegate : public FEventDelegate<T, FComSearch, int> {
    public:
        SearchCanceledDelegate(T* object, void (T::*method)(FComSearch*, int&)) noexcept
            : FEventDelegate<T, FComSearch, int>(object, method)
        {
        }
        SearchCanceledDelegate* clone() const override { return new SearchCanceledDelegate(*this); }
    };

    template <class T>
    class SearchRequirementDelegate : public FEventDelegate<T, FComSearch, SearchRequirementArg> {
    public:
        SearchRequirementDelegate(T* object, void (T::*method)(FComSearch*, SearchRequirementArg&)) noexcept
            : FEventDelegate<T, FComSearch, SearchRequirementArg>(object, method)
        {
        }
        SearchRequirementDelegate* clone() const override { return new SearchRequirementDelegate(*this); }
    };

    template <class T>
    class SearchWarningDelegate : public FEventDelegate<T, FComSearch, SearchWarningArg> {
    public:
        SearchWarningDelegate(T* object, void (T::*method)(FComSearch*, SearchWarningArg&)) noexcept
            : FEventDelegate<T, FComSearch, SearchWarningArg>(object, method)
        {
        }
        SearchWarningDelegate* clone() const override { return new SearchWarningDelegate(*this); }
    };

    template <class T>
    class SearchSucceededDelegate : public FEventDelegate<T, FComSearch, SearchSucceededArg> {
    public:
        SearchSucceededDelegate(T* object, void (T::*method)(FComSearch*, SearchSucceededArg&)) noexcept
            : FEventDelegate<T, FComSearch, SearchSucceededArg>(object, method)
        {
        }
        SearchSucceededDelegate* clone() const override { return new SearchSucceededDelegate(*this); }
    };

    template <class T>
    class SearchFailedDelegate : public FEventDelegate<T, FComSearch, SearchWarningArg> {
    public:
        SearchFailedDelegate(T* object, void (T::*method)(FComSearch*, SearchWarningArg&)) noexcept
            : FEventDelegate<T, FComSearch, SearchWarningArg>(object, method)
        {
        }
        SearchFailedDelegate* clone() const override { return new SearchFailedDelegate(*this); }
    };

    template <class T>
    class SearchCompletedDelegate : public FEventDelegate<T, FComSearch, bool> {
    public:
        SearchCompletedDelegate(T* object, void (T::*method)(FComSearch*, bool&)) noexcept
            : FEventDelegate<T, FComSearch, bool>(object, method)
        {
        }
        SearchCompletedDelegate* clone() const override { return new SearchCompletedDelegate(*this); }
    };

    FComSearch() = default;
    FComSearch(const FComSearch&) = delete;
    FComSearch& operator=(const FComSearch&) = delete;
    virtual ~FComSearch() = default;

    virtual bool search(const wchar_t* list) = 0;
    virtual bool cancel() = 0;
    virtual bool Busy() = 0;
    virtual FGStr<wchar_t> CurrentRequest() = 0;
    virtual void setProperty(const wchar_t* name, const wchar_t* value) = 0;
    virtual FGStr<wchar_t> getProperty(const wchar_t* name) = 0;

    // Each builds its argument record and raises its event with sender.
    virtual void onSearchCanceled(FComSearch* sender);
    // Copies the record's requirement and cancel back after the event.
    virtual void onSearchRequirement(FComSearch* sender, FGStr<wchar_t>& requirement, bool& cancel);
    virtual void onSearchWarning(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                                 const wchar_t* description);
    // url: the winning candidate as listed; the event carries its host.
    virtual void onSearchSucceeded(FComSearch* sender, const wchar_t* url, const unsigned char* data, long length);
    virtual void onSearchFailed(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                                const wchar_t* description);
    virtual void onSearchCompleted(FComSearch* sender, bool found);

    FEvent<FComSearch, int> Canceled;
    FEvent<FComSearch, SearchRequirementArg> Requirement;
    FEvent<FComSearch, SearchWarningArg> Warning;
    FEvent<FComSearch, SearchSucceededArg> Succeeded;
    FEvent<FComSearch, SearchWarningArg> Failed;
    FEvent<FComSearch, bool> Completed;
};

// Events are raised on the candidates' threads without the search's lock.
// Every accepted search ends with exactly one Completed or Canceled, raised
// after its Warning, Succeeded and Failed events (unless its threads were
// stopped by terminateAllThreads).
//
// A handler must not call wait, nor destroy the search, while other threads
// of the search may be raising: they wait for the event's lock it holds.
class FComSearchQuickestHttp : public FComSearch, private FThreadLock_T<pthread_mutex_t> {
public:
    // Time-out of every candidate's request, in seconds.
    static const unsigned int RequestTimeOut = 7;
    // The time-out requests use: RequestTimeOut unless tests shortened it
    // (0 restores it).
    static unsigned int requestTimeOut();
    static void setRequestTimeOut(unsigned int seconds);

    explicit FComSearchQuickestHttp(bool flag = false, const std::function<bool(const char*)>& contentCheck = acceptAll);
    ~FComSearchQuickestHttp() override;

    // Starts a search over the ";"-separated URLs and returns at once; false
    // while a search runs. A list without a usable URL is accepted and ends
    // with Failed and Completed from a thread of its own.
    bool search(const wchar_t* list) override;
    // Ends the running search: its requests are aborted, its threads raise
    // no Warning, Succeeded or Failed, and the last raises Canceled.
    bool cancel() override;
    bool Busy() override;
    FGStr<wchar_t> CurrentRequest() override;
    // This search has no properties.
    void setProperty(const wchar_t* name, const wchar_t* value) override;
    FGStr<wchar_t> getProperty(const wchar_t* name) override;

    // Returns once every thread any search of this object started has
    // returned, the one raising the final events included.
    void wait();
    // Threads of the current search that have not completed.
    long threadsRunning();
    // Aborts the requests of every search still running and makes their
    // threads end without raising anything; it does not wait.
    void terminateAllThreads();

    // Largest answer body a candidate may send; 0 for no limit. A larger one
    // fails that candidate like any failed request.
    void setMaxContentLength(uint64_t bytes);

    // Stored only: TLS is always verified.
    void enableCertificateCheck(bool check);

    FGStr<wchar_t> getHttpConfig();
    void setHttpConfig(const wchar_t* config);
    FGStr<wchar_t> getProxyServer();
    FGStr<wchar_t> getProxyUser();
    FGStr<wchar_t> getProxyPass();
    void setProxyServer(const wchar_t* server);
    void setProxyUser(const wchar_t* user);
    void setProxyPass(const wchar_t* password);
    void setHttpVersion(FComHttpRequest::VersionType version);
    FComHttpRequest::VersionType getHttpVersion();

    static bool acceptAll(const char*) { return true; }

private:
    // One accepted search. Its threads hold a reference and work on it
    // alone, so threads of a cancelled search never act on the next one.
    struct Run {
        bool cancelled = false;
        bool winner = false;
        bool terminated = false;
        int firstCode = 0;
        int firstNative = 0;
        long running = 0;
        // The abort flags of the requests in flight; set on cancel.
        FList<FRef<FComHttpRequest::AbortFlag>> requests;
    };
    using RunRef = FRef<Run>;

    struct Started {
        FRef<FThread_T<pthread_t*>> thread;
        RunRef run;
    };

    // A candidate as parsed and as listed, which the succeeded hook gets.
    struct Candidate {
        FComUri uri;
        FGStr<wchar_t> listed;
    };

    static void thread_search(FComSearchQuickestHttp* search, RunRef run, Candidate candidate);
    // One request for the candidate: true when a 407 handler asked for the
    // request to be sent again.
    bool askCandidate(const RunRef& run, const FComUri& candidate, const FGStr<wchar_t>& listed);
    void candidateFailure(const RunRef& run, int code, int nativeError, const wchar_t* source,
                          const wchar_t* description);
    void notifyCompletion(const RunRef& run);
    // Under the lock.
    void abortRun(Run& run);
    void forgetFinishedThreads();

    [[maybe_unused]] bool m_flag;
    bool m_certificateCheck = false;
    FComHttpChunked m_provider;
    bool m_busy = false;
    RunRef m_current;
    FList<Started> m_started;
    FGStr<wchar_t> m_currentRequest;
    FGStr<wchar_t> m_proxyServer;
    FGStr<wchar_t> m_proxyUser;
    FGStr<wchar_t> m_proxyPass;
    FComHttpRequest::VersionType m_version = FComHttpRequest::VersionDefault;
    std::function<bool(const char*)> m_contentCheck;
};

}  // namespace FSpace
