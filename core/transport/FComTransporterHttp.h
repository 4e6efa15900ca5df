#pragma once

// The transporter over ordinary HTTP requests: a token request, then a send
// loop that posts the queued bytes and a receive loop that keeps one long
// poll outstanding.

#include <cstdint>

#include "FComHttp.h"
#include "FComTransporterBase.h"

namespace FSpace {

// Time-outs of the HTTP transporters. The defaults are the shipped values;
// tests shorten them through FComSetHttpTransportTiming before they start
// any transporter. The receive time-out is a constructor argument.
struct FComHttpTransportTiming {
    unsigned int tokenTimeoutSec = 8;              // polling token request over HTTP; every chunked one
    unsigned int tokenTimeoutHttpsSec = 2;         // polling token request over HTTPS
    unsigned int sendTimeoutSec = 16;              // one POST of the polling kind
    unsigned int chunkedSendTimeoutSec = 10;       // one piece of a chunked upload
    unsigned int transferTestSendTimeoutSec = 8;   // the transfer test's upload
    unsigned int transferTestReceiveTimeoutSec = 5;// each step of its download
    unsigned int watchdogPeriodMs = 1000;
};

FComHttpTransportTiming FComGetHttpTransportTiming();
void FComSetHttpTransportTiming(const FComHttpTransportTiming& timing);

class FComTransporterHttp : public FComTransporterBase {
public:
    static constexpr int ErrorSource = 258;
    // execute: hands an HTTP configuration text (const wchar_t*) to the provider.
    static constexpr int CommandHttpConfig = 0x48545450;
    // Largest body of one POST or one chunked piece.
    static constexpr long MaxPiece = 0xFF00;
    // The watchdog's verdict on a connection that stopped receiving.
    static constexpr unsigned int ErrorReceiveTimeout = 667;
    // Longest token that goes into a URL.
    static constexpr long MaxTokenLength = 1024;
    // Room beyond the package bound in one answer: the pieces of the
    // packages around a package at the bound.
    static constexpr uint64_t AnswerMargin = 64 * 1024;
    // Largest body of one answer (one poll, one chunked step): the package
    // bound plus AnswerMargin. A longer answer is a receive error.
    static uint64_t MaxAnswerLength();

    // An empty provider: the transporter makes an FComHttpChunked of its own.
    // A path prefix without a leading "/" gets one. receiveTimeout in seconds.
    FComTransporterHttp(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                        FComHttpRequest::VersionType version, int receiveTimeout);
    // Settings and properties of other, a clone of its provider with its
    // configuration; counters 0, no token, not connected.
    FComTransporterHttp(const FComTransporterHttp& other);
    ~FComTransporterHttp() override;

    FComTransporter* clone() const override;
    int execute(int code, void* data) override;
    FGStr<char> Name() const override;
    int thread_connect(unsigned int& error) override;
    int thread_send(unsigned int& error) override;
    int thread_event(unsigned int& error) override;
    int thread_prepare_disconnect() override;
    int thread_disconnect() override;
    int thread_watchdog(unsigned int& error) override;
    // Whether the connection still counts as alive; the watchdog asks every period.
    virtual bool verifyConnection();
    // The logbook reaches the provider too.
    void attachLogBook(FRef<FLogBook> book) override;

    FRef<FComHttpBase> Provider() const { return m_provider; }
    bool isHttps() const noexcept { return m_bHttps; }
    FGStr<wchar_t> PathPrefix() const { return m_strPathPrefix; }
    int ReceiveTimeout() const noexcept { return m_iReceiveTimeout; }

    // The bytes of a token answer up to the first zero byte, widened, when
    // they may go into a URL as they are: at most MaxTokenLength printable
    // ASCII characters, none of which ends or changes a query parameter or
    // stops the log masking ("#", "&", "%", "'", '"'; blanks are not
    // printable here). False otherwise.
    static bool acceptToken(const unsigned char* body, unsigned int length, FGStr<wchar_t>& token);

protected:
    // A request of this transporter's provider aimed at its server, port,
    // scheme and version, carrying the current connection's abort flag.
    // Empty when it cannot be built.
    FRef<FComHttpRequest> buildRequest(const wchar_t* verb, const FGStr<wchar_t>& objectName, unsigned int timeoutSec);
    // Fills a request that createRequest made: host, port, scheme, version,
    // verb, object name and the abort flag. False when a setter refuses.
    bool initRequest(FComHttpRequest& request, const wchar_t* verb, const FGStr<wchar_t>& objectName);
    // "&randomizer=" R "&counter=" counter, composed under the transporter
    // lock; with increment the counter is first incremented under it.
    FGStr<wchar_t> counterQuery(unsigned long long& counter, bool increment);
    unsigned short requestPort() const;
    // Records a response's transport error as the last error of `where` and
    // hands its code back in `error`.
    void recordResponseError(const FComHttpResponse& response, const char* where, unsigned int& error);
    // A poll's transport error: recorded, and the receive loop's result (1
    // when receiving was stopped on purpose, else 2).
    int receiveFailed(const FComHttpResponse& response, unsigned int& error);
    // What a loop of the token request or of the receive polls does with an answer.
    enum class AnswerStep {
        Body,   // status 200: the loop takes the body
        Again,  // a handler supplied proxy data: the same request once more
        End,    // result and error are set: the loop ends
    };
    // The loop that asks decideAnswer.
    enum class AnswerLoop { Token, Poll };
    // The one status decision of the token requests and the receive polls of
    // both transporters. 407 is the proxy exchange (result 2 when no handler
    // supplied data). The token request ends with result 1 on a transport
    // error (recorded) and on every other status; a poll ends on a transport
    // error as receiveFailed says and on every other status with result 2,
    // the status logged after tag and recorded as the last error.
    AnswerStep decideAnswer(AnswerLoop loop, const FGStr<char>& tag, const FComHttpResponse& response,
                            unsigned short status, unsigned int& error, int& result);
    FComHttpRequest::ProtocolType requestProtocol() const
    {
        return m_bHttps ? FComHttpRequest::Https : FComHttpRequest::Http;
    }
    // The text with the current token replaced by "***", for log lines.
    FGStr<wchar_t> maskToken(const FGStr<wchar_t>& text) const;
    // The 407 exchange: true when a handler cleared the cancel flag (send the
    // same request again); otherwise error 407 and the last error are set.
    // With a tag the log line begins with it.
    bool proxyDataSupplied(const char* where, unsigned int& error, const FGStr<char>* tag = nullptr);
    // Starts a connection attempt: a new abort flag. False when a disconnect
    // has already begun, so the attempt must end without a word.
    bool beginAttempt();
    // The disconnect has set the abort flag of this attempt: whatever the
    // calling thread is doing ends without a report.
    bool aborted() const;
    // Sets the abort flag and wakes every request running under it.
    void abortRequests();
    // The token answer of a 200 response into the token; false (error 1, last
    // error "invalid token") when it may not go into a URL.
    bool storeToken(const FComHttpResponse& response, const char* where, unsigned int& error);
    void log(const char* a, const char* b);
    void log(const FGStr<char>& tag, const char* text, unsigned long long value);

    FRef<FComHttpBase> m_provider;
    FGStr<wchar_t> m_strToken;  // written by the connect thread, cleared after the joins
    bool m_bHttps = false;
    unsigned long long m_ullReceiveCounter = 0;  // transporter lock
    unsigned long long m_ullSendCounter = 0;     // transporter lock
    FGStr<wchar_t> m_strPathPrefix;
    int m_iReceiveTimeout;
    FGStr<char> m_strName;
    FComHttpRequest::VersionType m_version;
    // Transporter lock: the current attempt's abort flag and a request that
    // carries it, from which every request of the attempt takes it.
    FRef<FComHttpRequest::AbortFlag> m_abortFlag;
    FRef<FComHttpRequest> m_flagCarrier;
    // Transporter lock: providers of this transporter other than its own
    // that run requests of the current attempt (the transfer test's).
    FList<FRef<FComHttpBase>> m_extraProviders;
};

class FComTransporterHttps : public FComTransporterHttp {
public:
    FComTransporterHttps(FRef<FComHttpBase> provider, const wchar_t* pathPrefix, const char* name,
                         FComHttpRequest::VersionType version, int receiveTimeout);
    FComTransporterHttps(const FComTransporterHttps& other);
    ~FComTransporterHttps() override;

    FComTransporter* clone() const override;
};

}  // namespace FSpace
