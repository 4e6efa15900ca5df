#pragma once

// The transporter over HTTP without polling: after the token it keeps one
// chunked upload open for the outgoing bytes and one chunked download open
// for the incoming bytes. Before its first use it checks that the server
// and every proxy on the way pass chunked transfers in both directions.

#include <cstdint>

#include "FComTransporterHttp.h"
#include "FTypeTime.h"

namespace FSpace {

// The transfer test's verdict and the two open transfers of one transporter.
// The send half belongs to the send thread, the receive half to the event
// thread, the flags to the connect thread.
struct FComChunkState {
    bool supported = false;
    bool tested = false;
    // Byte total after which a piece ends its upload.
    uint32_t sendLimit = 0x600000;
    void* sendHandle = nullptr;
    FRef<FComHttpRequest> sendRequest;
    uint32_t sendTotal = 0;
    void* recvHandle = nullptr;
    FRef<FComHttpRequest> recvRequest;
    uint32_t recvTotal = 0;

    // Forgets the receive request and its handle (without closing it), then
    // takes request, when it is not empty, as the new one.
    void setCurrentRecvRequest(FRef<FComHttpRequest> request);
};

class FComTransporterChunkedHttp : public FComTransporterHttp {
public:
    // The test bytes of the transfer test.
    static constexpr const char* TransferTestBytes = "ABCDEFGHIJKLMNOP";

    FComTransporterChunkedHttp(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                               FComHttpRequest::VersionType version, int receiveTimeout);
    // As the polling copy, with a new, untested chunk state.
    FComTransporterChunkedHttp(const FComTransporterChunkedHttp& other);
    ~FComTransporterChunkedHttp() override;

    // Always an FComTransporterChunkedHttp; the HTTPS flag travels along.
    FComTransporter* clone() const override;
    FGStr<char> Name() const override;
    int thread_connect(unsigned int& error) override;
    int thread_send(unsigned int& error) override;
    int thread_event(unsigned int& error) override;
    // Closes the transfers that the joined threads left open.
    int thread_disconnect() override;
    // True while fewer whole seconds than the receive time-out have passed
    // since the connect or the last received byte.
    bool verifyConnection() override;

    // A request of the provider aimed at this transporter's server, with
    // path as its object name (no prefix, no token), no time-out, no body.
    FRef<FComHttpRequest> CreateRequest(const wchar_t* verb, const wchar_t* path);
    // Fills request: path prefix + path + token + "&randomizer=" R
    // "&counter=" counter "&chunked=" 1 or 0. False when a setter refuses.
    bool InitRequestWithCounter(FRef<FComHttpRequest> request, const wchar_t* verb, const wchar_t* path,
                                unsigned long long counter, bool chunked);
    // One provider step on the open upload (send) or download.
    FRef<FComHttpResponse> sendRequestChunked(bool send, bool lastChunk);
    // Uploads the test bytes under a new test id and downloads them again;
    // true when both directions pass them piece by piece.
    bool testSupportedByKmoServer();

protected:
    // Provider step on a transfer the transporter forgets while it may still
    // be open.
    void closeTransfer(FRef<FComHttpRequest> request, void* handle);
    void closeSendTransfer();
    void closeReceiveTransfer();

    FRef<FComChunkState> m_chunk;
    FTime m_lastReceive{false};  // transporter lock, except the write that ends a connect
};

class FComTransporterChunkedHttps : public FComTransporterChunkedHttp {
public:
    FComTransporterChunkedHttps(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                                FComHttpRequest::VersionType version, int receiveTimeout);
    ~FComTransporterChunkedHttps() override;
};

}  // namespace FSpace
