#pragma once

// A queue of HTTP/HTTPS downloads, fetched one after another by one worker
// thread and reported through events. A body is held in memory whole, up to
// the limit of the download setting.

#include "FComHttp.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeStream.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

// A recursive mutex held as a member-like base.
class FComMemberLock : public FThreadLock_T<pthread_mutex_t> {
public:
    FComMemberLock() = default;
    ~FComMemberLock() = default;
};

class FComDownload : private FComMemberLock {
public:
    using ByteStream = FStream<unsigned char, FStreamTransaction>;
    using CharStream = FStream<char, FStreamTransaction>;

    // Largest answer body a download accepts, unless configured otherwise.
    static constexpr unsigned long long DefaultMaxBodyLength = 1ull << 30;
    // The environment variable that overrides the default.
    static constexpr const char* MaxBodyLengthVariable = "KMO_DOWNLOAD_MAX_LENGTH";

    // Internal failure codes of the Failed event.
    static constexpr int ErrorInvalidUrl = -3;
    static constexpr int ErrorNoResponse = -4;

    // Proxy-authentication answers a download may receive before it is rejected.
    static constexpr int MaxProxyAuthRequests = 10;

    struct Download {
        int id = 0;
        FMStr<wchar_t> url;
        FRef<CharStream> textTarget;
        FRef<ByteStream> target;
        long long size = -1;
    };

    struct FailedArg {
        int id = 0;
        int code = 0;
        FGStr<wchar_t> text;
    };

    struct ProgressArg {
        int id = 0;
        long long total = 0;
        long long received = 0;
    };

    struct ProxyAuthArg {
        int id = 0;
        FGStr<wchar_t> user;
        FGStr<wchar_t> password;
        bool cancel = false;
    };

    // Members are released in the reverse order: content, textTarget,
    // target, url. A subscriber may move content out.
    struct CompletedArg {
        int id = 0;
        FGStr<wchar_t> url;
        FRef<ByteStream> target;
        FRef<CharStream> textTarget;
        long long size = 0;
        FRef<TFBinary<unsigned char>> content;
    };

    template <class T>
    class CompletedDelegate : public FEventDelegate<T, FComDownload, CompletedArg> {
    public:
        CompletedDelegate(T* object, void (T::*method)(FComDownload*, CompletedArg&)) noexcept
            : FEventDelegate<T, FComDownload, CompletedArg>(object, method)
        {
        }
        CompletedDelegate* clone() const override { return new CompletedDelegate(*this); }
    };

    template <class T>
    class FailedDelegate : public FEventDelegate<T, FComDownload, FailedArg> {
    public:
        FailedDelegate(T* object, void (T::*method)(FComDownload*, FailedArg&)) noexcept
            : FEventDelegate<T, FComDownload, FailedArg>(object, method)
        {
        }
        FailedDelegate* clone() const override { return new FailedDelegate(*this); }
    };

    template <class T>
    class RejectedDelegate : public FEventDelegate<T, FComDownload, FailedArg> {
    public:
        RejectedDelegate(T* object, void (T::*method)(FComDownload*, FailedArg&)) noexcept
            : FEventDelegate<T, FComDownload, FailedArg>(object, method)
        {
        }
        RejectedDelegate* clone() const override { return new RejectedDelegate(*this); }
    };

    template <class T>
    class ProgessDelegate : public FEventDelegate<T, FComDownload, ProgressArg> {
    public:
        ProgessDelegate(T* object, void (T::*method)(FComDownload*, ProgressArg&)) noexcept
            : FEventDelegate<T, FComDownload, ProgressArg>(object, method)
        {
        }
        ProgessDelegate* clone() const override { return new ProgessDelegate(*this); }
    };

    template <class T>
    class ProxyAuthDelegate : public FEventDelegate<T, FComDownload, ProxyAuthArg> {
    public:
        ProxyAuthDelegate(T* object, void (T::*method)(FComDownload*, ProxyAuthArg&)) noexcept
            : FEventDelegate<T, FComDownload, ProxyAuthArg>(object, method)
        {
        }
        ProxyAuthDelegate* clone() const override { return new ProxyAuthDelegate(*this); }
    };

    // An empty provider: the queue makes its own libcurl provider.
    explicit FComDownload(FRef<FComHttpBase> provider = FRef<FComHttpBase>());
    FComDownload(const FComDownload&) = delete;
    FComDownload& operator=(const FComDownload&) = delete;
    // Aborts the running request, then returns once every queued download
    // has been reported.
    virtual ~FComDownload();

    // Queues a download and returns its id (1, 2, ... per queue). A bad URL
    // is reported later through Failed. Any thread, handlers included.
    int addDownload(const wchar_t* url, FRef<ByteStream> target = FRef<ByteStream>());

    void startThread();
    void thread_download();
    // A GET for an http:// or https:// URL (scheme in lower case); empty otherwise.
    FRef<FComHttpRequest> createRequestFromUrl(const wchar_t* url);
    void Http_Progress(FComHttpBase* provider, FComHttpBase::ProgressArg& arg);

    // The body limit: the configured value, else KMO_DOWNLOAD_MAX_LENGTH,
    // else 1 GiB. 0 returns to the environment and the default.
    static unsigned long long maxBodyLength();
    static void setMaxBodyLength(unsigned long long bytes);

    virtual void onProxyAuth(int id, FGStr<wchar_t>& user, FGStr<wchar_t>& password, bool& cancel);
    virtual void onDownloadFailed(int id, int code, const wchar_t* text);
    virtual void onDownloadDenied(int id, int code, const wchar_t* text);
    virtual void onDownloadProgress(int id, long long total, long long received);
    virtual void onDownloadCompleted(int id, const wchar_t* url, FRef<ByteStream> target, FRef<CharStream> textTarget,
                                     long long size, TFBinary<unsigned char>& body);

private:
    void process(Download& download);

    int m_lastId = 0;
    bool m_running = false;
    FRef<FComHttpBase> m_provider;
    FList<FRef<Download>> m_queue;
    FRef<Download> m_current;
    FThread_T<pthread_t*> m_thread;

public:
    FEvent<FComDownload, ProxyAuthArg> ProxyAuth;
    FEvent<FComDownload, FailedArg> Failed;
    FEvent<FComDownload, FailedArg> Rejected;
    FEvent<FComDownload, ProgressArg> Progress;
    FEvent<FComDownload, CompletedArg> Completed;
};

}  // namespace FSpace
