#pragma once

// The HTTP provider on libcurl: plain requests on the easy interface and
// long chunked transfers driven step by step on the multi interface.

#include <curl/curl.h>

#include <vector>

#include "FComHttp.h"
#include "FComProxy.h"

namespace FSpace {

class FComHttpChunked : public FComHttpBase {
public:
    // Answers to one sendRequest that may be 407 before it gives up.
    static constexpr int MaxProxyAuthRequests = 10;

    FComHttpChunked() = default;
    FComHttpChunked(const FComHttpChunked& other);
    ~FComHttpChunked() override;

    // Synchronous on the calling thread; an empty reference when no handle
    // could be made.
    FRef<FComHttpResponse> sendRequest(FRef<FComHttpRequest> request, const char* transporterId) override;
    // Opens a transfer when handle is null, then drives one step. An upload
    // (verb POST) takes the request's content as its next piece; a download
    // returns once answer bytes are in the new response.
    FRef<FComHttpResponse> sendRequestChunked(FRef<FComHttpRequest> request, void*& handle,
                                              const char* transporterId) override;
    // One step of an open download into response, which it returns.
    FRef<FComHttpResponse> receiveChunk(FRef<FComHttpRequest> request, FRef<FComHttpResponse> response,
                                        void*& handle) override;
    // Abort the running request made from request (sharing its abort flag) /
    // every running request of this provider.
    void cancelRequest(FComHttpRequest& request) override;
    void cancelAll() override;
    FComHttpBase* clone() const override;
    // Releases a transfer; the caller forgets the handle.
    virtual void closeChunkedRequest(FRef<FComHttpRequest> request, void* handle);

    void releaseCachedHandles();
    void* getThreadEasyHandle(FRef<FComHttpRequest> request, bool cached);
    // Returns whether the request is a POST.
    bool initRequestForHandle(FRef<FComHttpRequest> request, void* easy, bool chunked);
    void* initCurlMultiHandle(void* easy, const char* prefix);
    // Transfers still running (1 or 0), -1 for a multi failure, -2 for the
    // step's time-out, -3 when the request was aborted.
    int invokeCurlMultiPerform(void* multi, void* easy, FRef<FComHttpRequest> request,
                               FRef<FComHttpResponse> response, bool upload);

    static int sockopt_callback(void* clientp, curl_socket_t socket, curlsocktype purpose);
    static size_t chunked_read_post_data_callback(void* buffer, size_t size, size_t count, void* request);
    static size_t chunked_writedata_callback(void* data, size_t size, size_t count, void* response);

    // Verb "POST" in any letter case.
    static bool isPostVerb(const FGStr<wchar_t>& verb);

private:
    struct Running {
        std::atomic<bool>* flag;
        CURLM* multi;
    };
    class RunningScope;

    void wake(Running& running);

    // Guarded by the provider's lock.
    std::vector<Running*> m_running;
};

// Options every handle gets for its request: user agent, socket options,
// HTTP/1.1, certificate file, and the proxy chosen for the request's URL.
void setCurlChunkedSessionOptions(void* easy, FRef<FComHttpRequest> request);
// The certificates that verify the server (FComHttpBase::getCaFile and
// getCaFolder); libcurl's own where they are empty.
void setCurlCaOptions(void* easy);

}  // namespace FSpace

// Process start-up of libcurl; returns libcurl's result code.
extern "C" int FXCurlInit();
