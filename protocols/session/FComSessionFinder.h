#pragma once

// The server finder: fetches the server list from the update servers (or
// uses the ranges it holds), races the hosts that serve a session number,
// checks URLs for an expected text, and reports every outcome through pure
// hooks that the session implements. Also the server-list format itself:
// its content test, reader, writer and the built-in update-server list.
//
// Threads: findServers, challengeBestServer, URLCheck, the context setter
// and the list accessors may be called from any thread. Hooks run on the
// searches' request threads, on the finder's worker thread, and (for
// onServerChallengeInvalid and the single-range short cut) on the thread
// that called challengeBestServer, before it returns. No hook is called
// while the finder lock is held.
//
// Teardown: stopFinder must run before any member of a derived class goes
// (the destructor calls it too, but by then the derived part is gone). It
// must not be called from a hook.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "FComHttpSearch.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

// True when a downloaded text may be used as a server list: every non-empty
// line (split at LF) has a hyphen-minus, not first, at least two places
// before its first colon, and something after that colon. Null, empty and
// all-empty texts fail. Looks at positions only.
bool checkUpdateServerContent(const char* text);

class FComSessionFinder {
public:
    // One line of the server list: the session numbers from..to (inclusive)
    // and the hosts that serve them, in the order of the line.
    struct ServerRange {
        int32_t from = 0;
        int32_t to = 0;
        FList<FGStr<wchar_t>> hosts;
    };

    // HTTP and proxy settings under which the three searches run. Every
    // accessor and copy takes the context's own lock; copying locks the
    // destination before the source.
    class ConnectionContextType {
    public:
        ConnectionContextType() = default;
        ConnectionContextType(const ConnectionContextType& other);
        ConnectionContextType& operator=(const ConnectionContextType& other);

        FGStr<wchar_t> User() const;
        FGStr<wchar_t> ProxyServer() const;
        unsigned short ProxyPort() const;
        FGStr<wchar_t> ProxyUser() const;
        // A credential: handed to the searches, never logged.
        FGStr<wchar_t> ProxyPass() const;
        FGStr<wchar_t> HttpConfig() const;

        void User(const wchar_t* user);
        void ProxyServer(const wchar_t* server);
        void ProxyPort(unsigned short port);
        void ProxyUser(const wchar_t* user);
        void ProxyPass(const wchar_t* password);
        void HttpConfig(const wchar_t* config);

    private:
        using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

        mutable FThreadLock_T<pthread_mutex_t> m_lock;
        FGStr<wchar_t> m_user;
        FGStr<wchar_t> m_proxyServer;
        unsigned short m_proxyPort = 0;
        FGStr<wchar_t> m_proxyUser;
        FGStr<wchar_t> m_proxyPass;
        FGStr<wchar_t> m_httpConfig;
    };

    // Settings, each read as: the configured value, else the environment
    // variable of its name, else the build default.
    static constexpr const char* UpdateHostTemplateVariable = "KMO_UPDATE_HOST_TEMPLATE";
    static constexpr const char* SearchMaxLengthVariable = "KMO_SEARCH_MAX_LENGTH";
    static constexpr unsigned long long DefaultSearchMaxLength = 1ull << 20;
    // The host-name template of the built-in list; "%num%" stands for 1 to 3.
    static FGStr<wchar_t> updateHostTemplate();
    // Null returns to the environment and the build default.
    static void setUpdateHostTemplate(const wchar_t* hostTemplate);
    // Largest answer body each search takes; 0 returns to the default.
    static unsigned long long searchMaxLength();
    static void setSearchMaxLength(unsigned long long bytes);

    FComSessionFinder();
    FComSessionFinder(const FComSessionFinder&) = delete;
    FComSessionFinder& operator=(const FComSessionFinder&) = delete;
    virtual ~FComSessionFinder();

    // Starts getting the server list; the outcome comes through the hooks.
    // False, with no hook, while a list search runs or after stopFinder.
    virtual bool findServers();
    // Fetches url (or races a ";"-list) and checks the answer for expected
    // in any letter case. False while a check runs or after stopFinder.
    virtual bool URLCheck(const wchar_t* url, const char* expected);
    // Picks the server for a session number: true when the short cut
    // reported at once or a race started; false after
    // onServerChallengeInvalid, while a race runs, or after stopFinder.
    virtual bool challengeBestServer(int number);
    // The update server the held server list came from (its host as the
    // search reported it); empty when the list came from elsewhere.
    FGStr<wchar_t> UpdateServerAddress() const;
    // The existence flag, false once stopFinder began.
    virtual FRef<bool> Existence();
    virtual ConnectionContextType ConnectionContext() const;
    // Stores the context and pushes the values that differ into the searches.
    virtual void ConnectionContext(const ConnectionContextType& context);
    // The finder's log lines; the base drops them.
    virtual void logFComSessionFinder(const FGStr<wchar_t>& line);

    virtual void onServerAuthRequired(bool& cancel) = 0;
    virtual void onServerListRetrieved() = 0;
    virtual void onServerListFailure(int code, const char* source, const char* description) = 0;
    virtual void onServerListMissing() = 0;
    virtual void onServerChallengeError(int code, const wchar_t* description, const char* source) = 0;
    virtual void onServerChallengeFinished(bool failed, const wchar_t* text) = 0;
    virtual void onServerChallengeInvalid(int number) = 0;
    virtual void onURLCheckFailed(FComSearch::SearchWarningArg& warning) = 0;
    virtual void onURLCheckSucceeded() = 0;

    // Idempotent: clears the existence flag, waits for hooks in progress on
    // other threads, cancels the three searches and waits for their threads
    // and the worker threads. No hook starts once it began.
    void stopFinder();

    static FList<ServerRange> decodeServerList(const wchar_t* text);
    static FGStr<wchar_t> encodeServerList(const FList<ServerRange>& ranges);
    static FGStr<wchar_t> getDefaultInitServerList();

    // The worker-thread job of findServers: reports the held list.
    void thread_dummy(TFBinary<unsigned char> unused);

    void UpdateSvr_Canceled(FComSearch* search, int& number);
    void UpdateSvr_Requirement(FComSearch* search, FComSearch::SearchRequirementArg& arg);
    void UpdateSvr_Warning(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void UpdateSvr_Succeeded(FComSearch* search, FComSearch::SearchSucceededArg& arg);
    void UpdateSvr_Failed(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void UpdateSvr_Completed(FComSearch* search, bool& found);
    void KmoSvr_Canceled(FComSearch* search, int& number);
    void KmoSvr_Requirement(FComSearch* search, FComSearch::SearchRequirementArg& arg);
    void KmoSvr_Warning(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void KmoSvr_Succeeded(FComSearch* search, FComSearch::SearchSucceededArg& arg);
    void KmoSvr_Failed(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void KmoSvr_Completed(FComSearch* search, bool& found);
    void URLCheck_Canceled(FComSearch* search, int& number);
    void URLCheck_Requirement(FComSearch* search, FComSearch::SearchRequirementArg& arg);
    void URLCheck_Warning(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void URLCheck_Succeeded(FComSearch* search, FComSearch::SearchSucceededArg& arg);
    void URLCheck_Failed(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void URLCheck_Completed(FComSearch* search, bool& found);

protected:
    // True once stopFinder began; any thread.
    bool isStopping();

    // Held by the session while it replaces the list or the ranges.
    FThreadLock_T<pthread_mutex_t>& finderLock() { return m_finderLock; }

    // The searches, for the session's own settings (and tests).
    FComSearchQuickestHttp& updateServerSearch() { return m_updateSearch; }
    FComSearchQuickestHttp& bestServerSearch() { return m_bestSearch; }
    FComSearchQuickestHttp& urlCheckSearch() { return m_urlCheckSearch; }

    void UpdateServerAddress(const wchar_t* host);

    // Guarded by the finder lock.
    FGStr<wchar_t> m_strUpdateServerAddress;
    FGStr<char> m_expectedContent;
    FMStr<wchar_t> m_strUpdateServerList;
    FList<ServerRange> m_serverRanges;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // Admits a hook call while the finder exists; stopFinder waits for the
    // admitted calls of other threads to return.
    class HookScope {
    public:
        explicit HookScope(FComSessionFinder& finder);
        ~HookScope();
        explicit operator bool() const { return m_admitted; }

    private:
        FComSessionFinder& m_finder;
        bool m_admitted = false;
    };
    friend class HookScope;

    // Under m_startLock: false once stopFinder began.
    bool startsAllowed();
    void applyBodyLimit();
    void log(const FGStr<wchar_t>& line);

    mutable FThreadLock_T<pthread_mutex_t> m_finderLock;
    FComSearchQuickestHttp m_updateSearch;
    FComSearchQuickestHttp m_bestSearch;
    FComSearchQuickestHttp m_urlCheckSearch;

    // Serialises starting a search or a worker with stopFinder.
    FThreadLock_T<pthread_mutex_t> m_startLock;
    FList<FRef<FThread_T<pthread_t*>>> m_workers;

    // The existence flag and the admitted hook calls, guarded by m_gateLock.
    std::mutex m_gateLock;
    std::condition_variable m_gateIdle;
    FRef<bool> m_existence;
    long m_hooksActive = 0;
    bool m_stopped = false;

    ConnectionContextType m_context;
};

}  // namespace FSpace
