#pragma once

// The HTTP model: one request, one answer, and the abstract provider that
// makes requests and performs them.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "FLog.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComHttpBase;
class FComHttpResponse;

class FComHttpRequest {
public:
    enum ProtocolType : int32_t { Http = 1, Https = 2 };
    enum VersionType : int32_t { VersionDefault = 0, Version10 = 10, Version11 = 11 };

    // Shared by a request and all its copies. Once set, a running request
    // made from any of them ends at once; a set flag stays set.
    using AbortFlag = std::atomic<bool>;

    FComHttpRequest();
    FComHttpRequest(const FComHttpRequest& other);
    FComHttpRequest& operator=(const FComHttpRequest& other);
    ~FComHttpRequest();

    // Throws FException for anything but Http and Https; the port follows
    // the protocol when it was 0 or the other protocol's default.
    void Protocol(ProtocolType protocol);
    ProtocolType Protocol() const noexcept { return m_protocol; }
    void Port(unsigned short port) noexcept { m_port = port; }
    unsigned short Port() const noexcept { return m_port; }
    void Server(const wchar_t* server) { m_server = server; }
    FGStr<wchar_t> Server() const { return FGStr<wchar_t>(m_server.str()); }
    // Throws FException unless the text is empty or begins with "/".
    void ObjectName(const wchar_t* name);
    FGStr<wchar_t> ObjectName() const { return FGStr<wchar_t>(m_objectName.str()); }
    // Fills protocol, port, server, credentials and object name from
    // scheme://[user[:password]@]host[:port][path], scheme exactly "http" or
    // "https"; anything else leaves the request unchanged. No percent decoding.
    void setURL(const wchar_t* url);
    void Username(const wchar_t* user) { m_user = user; }
    FGStr<wchar_t> Username() const { return FGStr<wchar_t>(m_user.str()); }
    void Password(const wchar_t* password) { m_password = password; }
    FGStr<wchar_t> Password() const { return FGStr<wchar_t>(m_password.str()); }
    // Throws FException for anything but 0, 10 and 11.
    void Version(VersionType version);
    VersionType Version() const noexcept { return m_version; }
    void Verb(const wchar_t* verb) { m_verb = verb; }
    FGStr<wchar_t> Verb() const { return FGStr<wchar_t>(m_verb.str()); }
    void TimeOut(unsigned int seconds) noexcept { m_timeOut = seconds; }
    unsigned int TimeOut() const noexcept { return m_timeOut; }
    void TransporterId(const char* id) { m_transporterId = id; }
    // Never null.
    const char* TransporterId() const noexcept { return m_transporterId.c_str(); }

    void setContent(const void* bytes, unsigned int length);
    // False, changing nothing, when the content would pass 4 GiB.
    bool appendContent(const void* bytes, unsigned int length);
    const unsigned char* getContent(unsigned int& length) const noexcept;
    const unsigned char* getContent(unsigned int& length, unsigned int& position) const noexcept;
    unsigned int getContentLength() const noexcept { return m_contentLength; }
    TFBinary<unsigned char> Content() const;
    void setContentPosition(unsigned int position) noexcept { m_contentPosition = position; }
    unsigned int getContentPosition() const noexcept { return m_contentPosition; }
    void clearContent() noexcept;
    void setIsLastChunk(bool last) noexcept { m_lastChunk = last; }
    bool isLastChunk() const noexcept { return m_lastChunk; }

    // Largest answer body this request takes, 0 for no limit; a provider's
    // own limit applies as well (the smaller one wins). Bytes beyond it fail
    // the request (a chunked step: that step) with a transfer error.
    uint64_t MaxContentLength() const noexcept { return m_maxContentLength; }
    void MaxContentLength(uint64_t bytes) noexcept { m_maxContentLength = bytes; }

    // Scheme, server, a port other than the scheme's default, object name.
    FGStr<wchar_t> getURL() const;

    // Sends a copy through the provider that made the request; throws
    // FException "Null reference" when there is none or it is gone.
    FRef<FComHttpResponse> send();

    FComHttpBase* Provider() const noexcept { return m_provider; }
    void Provider(FComHttpBase* provider) noexcept { m_provider = provider; }

    const FRef<AbortFlag>& getAbortFlag() const noexcept { return m_abort; }
    bool isAborted() const noexcept { return m_abort->load(std::memory_order_acquire); }

private:
    friend class FComHttpBase;

    void freeContent() noexcept;

    FComHttpBase* m_provider = nullptr;
    FRef<std::atomic<bool>> m_alive;
    ProtocolType m_protocol = Http;
    VersionType m_version = VersionDefault;
    FGStr<wchar_t> m_server;
    unsigned short m_port = 80;
    FGStr<wchar_t> m_objectName;
    FGStr<wchar_t> m_user;
    FGStr<wchar_t> m_password;
    FGStr<wchar_t> m_verb;
    unsigned int m_timeOut = 25;
    // Answers are appended piece by piece, so the block keeps spare room;
    // only the first m_contentLength bytes are content.
    unsigned char* m_content = nullptr;
    unsigned int m_contentLength = 0;
    unsigned int m_contentCapacity = 0;
    unsigned int m_contentPosition = 0;
    bool m_lastChunk = false;
    FGStr<char> m_transporterId;
    FRef<AbortFlag> m_abort;
    uint64_t m_maxContentLength = 0;
};

class FComHttpResponse : public FComHttpRequest {
public:
    FComHttpResponse() = default;

    unsigned short StatusCode() const noexcept { return m_status; }
    void StatusCode(unsigned short status) noexcept { m_status = status; }
    int Error() const noexcept { return m_error; }
    void Error(int error) noexcept { m_error = error; }
    const char* ErrorText() const noexcept;
    int NativeError() const noexcept { return m_nativeError; }
    void NativeError(int error) noexcept { m_nativeError = error; }
    // Null when none was set.
    const char* NativeErrorSource() const noexcept { return m_nativeErrorSource.str(); }
    void NativeErrorSource(const char* source) { m_nativeErrorSource = source; }
    // The id of the call that produced the answer; never null.
    const char* TransporterId() const noexcept { return m_responseId.c_str(); }
    void TransporterId(const char* id) { m_responseId = id; }
    // Set when the answer brought more than MaxContentLength and was cut
    // off there; the body then holds only the bytes up to the limit.
    bool ContentOverLimit() const noexcept { return m_contentOverLimit; }
    void ContentOverLimit(bool over) noexcept { m_contentOverLimit = over; }

private:
    unsigned short m_status = 0;
    int m_error = 0;
    int m_nativeError = 0;
    FGStr<char> m_nativeErrorSource;
    FGStr<char> m_responseId;
    bool m_contentOverLimit = false;
};

// Error codes of a response.
enum : int {
    FComHttpErrorInvalidRequest = static_cast<int>(0x80000002u),
    FComHttpErrorInvalidResponse = static_cast<int>(0x80000003u),
    FComHttpErrorInvalidUrl = static_cast<int>(0x80000004u),
    FComHttpErrorConnectFailed = static_cast<int>(0x80000005u),
    FComHttpErrorServerNotFound = static_cast<int>(0x80000006u),
    FComHttpErrorUnsupportedVersion = static_cast<int>(0x80000008u),
    FComHttpErrorTransfer = static_cast<int>(0x8000000Au),
    FComHttpErrorTimeOut = static_cast<int>(0x8000000Bu),
};

class FComHttpBase : protected FThreadLock_T<pthread_mutex_t>, public FLoggable {
public:
    // Kept and copied with the provider; nothing fills it.
    class Connection {
    public:
        virtual ~Connection() = default;
    };

    struct ProgressArg {
        FComHttpRequest* request = nullptr;
        int64_t received = 0;
        int64_t total = 0;
    };

    template <class T>
    class ProgressDelegate : public FEventDelegate<T, FComHttpBase, ProgressArg> {
    public:
        ProgressDelegate(T* object, void (T::*method)(FComHttpBase*, ProgressArg&)) noexcept
            : FEventDelegate<T, FComHttpBase, ProgressArg>(object, method)
        {
        }
        ProgressDelegate* clone() const override { return new ProgressDelegate(*this); }
    };

    static const unsigned short HttpPort = 80;
    static const unsigned short HttpsPort = 443;
    // Write libcurl's verbose trace; with RedirectLogsToFile as well, into
    // the verbose log file instead of standard error.
    static std::atomic<bool> LogVerbose;
    static std::atomic<bool> RedirectLogsToFile;

    // The CA certificates that verify servers. Unset, the system's: the
    // system bundle, under the root prefix when one is set (a temporary
    // root brings its own), else libcurl's built-in one (empty).
    // Verification itself is never switched off.
    static void setCaFile(const char* path);
    static FGStr<char> getCaFile();
    // The folder of hashed CA certificates searched beside the file: the
    // system folder under the root prefix while no file is set and a prefix
    // is; else empty for libcurl's built-in one.
    static FGStr<char> getCaFolder();

    FComHttpBase();
    // A new lock, the logbook shared, no cached handles, the liveness flag
    // shared, a Progress event without handlers.
    FComHttpBase(const FComHttpBase& other);
    FComHttpBase& operator=(const FComHttpBase&) = delete;
    ~FComHttpBase() override;

    virtual FRef<FComHttpRequest> createRequest();
    virtual FMStr<wchar_t> getConfig() const;
    virtual FMStr<wchar_t> getDefaultConfig();
    virtual int setConfig(const wchar_t* config);
    virtual void* getCachedThreadHandle(unsigned long long key) const;
    virtual void* putCachedThreadHandle(unsigned long long key, void* handle);

    virtual FRef<FComHttpResponse> sendRequest(FRef<FComHttpRequest> request, const char* transporterId) = 0;
    virtual FRef<FComHttpResponse> sendRequestChunked(FRef<FComHttpRequest> request, void*& handle,
                                                      const char* transporterId) = 0;
    virtual FRef<FComHttpResponse> receiveChunk(FRef<FComHttpRequest> request, FRef<FComHttpResponse> response,
                                                void*& handle) = 0;
    virtual void cancelRequest(FComHttpRequest& request) = 0;
    virtual void cancelAll() = 0;
    virtual FComHttpBase* clone() const = 0;

    // Largest answer body a plain request accepts; 0 (the default) for no
    // limit. Bytes beyond it fail the request with FComHttpErrorInvalidResponse.
    void setMaxContentLength(uint64_t bytes) noexcept { m_maxContentLength.store(bytes); }
    uint64_t getMaxContentLength() const noexcept { return m_maxContentLength.load(); }
    // The limit for an answer to request: the smaller of this provider's and
    // the request's own, where 0 means none.
    uint64_t maxContentLengthFor(const FComHttpRequest& request) const noexcept;

    // One file per process, opened on first use; null when it cannot be
    // created (the next call tries a new name).
    static FILE* getVerboseLogFile();

    FEvent<FComHttpBase, ProgressArg> Progress;

protected:
    FMStr<wchar_t> m_config;
    FList<FRef<Connection>> m_connections;
    FMap<unsigned long long, void*> m_handleCache;
    FRef<std::atomic<bool>> m_alive;
    std::atomic<uint64_t> m_maxContentLength{0};
};

}  // namespace FSpace
