#pragma once

// The byte-stream connection every session rides on: the transporter
// interface, its callback interface, its event record and codes, its
// property keys and the proxy-credential record.

#include <cerrno>
#include <cstdint>

#include "FLog.h"
#include "FTypeBinary.h"
#include "FTypeEvent.h"
#include "FTypeProperty.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

class FComTransporter;

// Time-outs and periods of the transport layer. The defaults are the shipped
// values; tests shorten them through FComSetTransportTiming before they start
// any transporter.
struct FComTransportTiming {
    unsigned int connectTimeoutMs = 2000;        // one wait of a TCP connect (at most two are made)
    int connectSocketTimeoutSec = 2;             // socket send/receive time-outs while connecting
    int minSocketTimeoutSec = 30;                // floor of the socket time-outs once connected
    unsigned int receivePollMs = 500;            // receive loop's readiness wait
    unsigned int sendWakeMs = 2000;              // longest sleep of an idle send loop
    unsigned int destructorWaitMs = 3000;        // property 5: longest wait for state 0
    unsigned int destructorPollMs = 20;
    unsigned int aggregatorBudgetMs = 40000;     // a series of attempts ends after this
    unsigned int aggregatorRetryWindowMs = 1000; // attempts closer than this ...
    unsigned int aggregatorRetryPauseMs = 500;   // ... are spaced by this pause
    unsigned int aggregatorDisconnectWaitMs = 400;
    int aggregatorDisconnectWaits = 10;
    unsigned int aggregatorCleanupPassMs = 300;
    unsigned int serverPollMs = 50;
    unsigned int acceptRetryMs = 100;            // pause of a listening server or pipe server after accept found no descriptor or memory
    unsigned int pipeSendTimeoutMs = 5000;       // longest send of a local pipe server to one connection
    unsigned int pipeFirstDataMs = 10000;        // a guarded pipe server's wait for a connection's first bytes
};

// A copy of the profile in force.
FComTransportTiming FComGetTransportTiming();

// Whether an accept failed for lack of descriptors, buffers or memory: the
// pending connection stays, so trying again at once only spins; a listener
// waits acceptRetryMs instead.
inline bool FComAcceptLacksResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
void FComSetTransportTiming(const FComTransportTiming& timing);

// Largest package (header included) accepted from a peer: the environment
// variable "KMO_PACKAGE_MAX_LENGTH" (decimal bytes, at least the 44 of a
// package header), else 64 MiB. A set value (0 restores the default) takes
// precedence. The package layer refuses longer packages; the transporters
// that take a peer's bytes in answers bound each answer by it.
inline constexpr uint32_t FComPackageDefaultMaxLength = 64u * 1024u * 1024u;
inline constexpr uint32_t FComPackageMinMaxLength = 44;
uint32_t FComGetPackageMaxLength();
// A whole decimal count (digits alone) from the environment variable name, from
// low to high. Unset or empty gives fallback; any other text is logged as not
// being what and gives fallback.
unsigned long long FComCountFromEnvironment(const char* name, unsigned long long low, unsigned long long high,
                                            unsigned long long fallback, const char* what);
void FComSetPackageMaxLength(uint32_t length);

enum FComTransporterEventType : uint32_t {
    EVENT_CONNECTING = 1,
    EVENT_CONNECTED = 2,
    EVENT_CONNECT_FAILED = 3,
    EVENT_CLOSING = 4,
    EVENT_CLOSED = 5,
    EVENT_ERROR = 6,
    EVENT_REQUIRES_DATA = 7,
    EVENT_STOP_SENDING = 8,
    EVENT_STOP_RECEIVING = 9,
    EVENT_RECONNECTING = 10,
    EVENT_RECONNECTED = 11,
    EVENT_DELETING = 12,
    EVENT_TRANSMISSION_QUEUED = 13,
    EVENT_TRANSMISSION_SENT = 14,
    EVENT_TRANSMISSION_RECEIVED = 15,
};

// Three 32-bit words. The cancel flag of event 7 lives in the lowest byte of
// the change-size word, so the two share storage.
class FComTransporterEvent {
public:
    FComTransporterEvent(FComTransporterEventType type, unsigned int errorCode, unsigned int changeSize) noexcept
        : m_type(type), m_errorCode(errorCode), m_changeSize(changeSize)
    {
    }
    ~FComTransporterEvent() = default;

    FComTransporterEventType Type() const noexcept { return m_type; }
    unsigned int ErrorCode() const noexcept { return m_errorCode; }
    unsigned int ChangeSize() const noexcept { return m_changeSize; }
    bool Canceled() const noexcept { return (m_changeSize & 0xFFu) != 0; }
    void Canceled(bool canceled) noexcept { m_changeSize = (m_changeSize & ~0xFFu) | (canceled ? 1u : 0u); }

private:
    FComTransporterEventType m_type;
    uint32_t m_errorCode;
    uint32_t m_changeSize;
};

static_assert(sizeof(FComTransporterEvent) == 12, "three 32-bit words");

enum FComTransporterProperty : uint32_t {
    // The transporter deletes itself at the end of its disconnect thread.
    // Only for a transporter that nobody holds by FRef: the last holder of a
    // reference would delete it a second time.
    PROPERTY_DELETE_AFTER_DISCONNECT = 4,
    // The destructor waits a bounded time for the state to reach 0.
    PROPERTY_WAIT_FOR_DISCONNECTION = 5,
    // FComTransporterProxyData for an authenticating proxy; copied, never read here.
    PROPERTY_PROXY_DATA = 7,
    // Kept by the package layer above the transporter.
    PROPERTY_READY = 8,
};

struct FComTransporterProxyData : F_RECORD(FComTransporterProxyData) {
    F_MEMBER(FGStr<wchar_t>, strUser);
    F_MEMBER(FGStr<wchar_t>, strPassword);
    F_RECORD_END;
};

using FComTransporterProxyDataValue = FValue<FComTransporterProxyData, FTypeStructure>;
using FComTransporterProperties = FValueProperties<FComTransporterProperty, FThreadLock_T<pthread_mutex_t>>;
using FComSendBuffer = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;
using FComTransporterEventHandler = FEventHandler<FComTransporter, FComTransporterEvent>;
using FComTransporterEventSource = FEventSource<FComTransporter, FComTransporterEvent>;

// One virtual call per happening; transporter is the one that reports.
class FComTransporterEventInterface {
public:
    virtual void onTransporterConnecting(FComTransporter* transporter) = 0;
    virtual void onTransporterConnected(FComTransporter* transporter) = 0;
    virtual void onTransporterConnectFailed(FComTransporter* transporter, unsigned int error) = 0;
    virtual void onTransporterClosing(FComTransporter* transporter) = 0;
    virtual void onTransporterClosed(FComTransporter* transporter) = 0;
    // A handler that supplies the data clears cancel.
    virtual void onTransporterRequiresData(FComTransporter* transporter, int requirement, bool& cancel) = 0;
    virtual void onTransporterReconnecting(FComTransporter* transporter) = 0;
    virtual void onTransporterReconnected(FComTransporter* transporter) = 0;
    virtual void onTransporterStopReceiving(FComTransporter* transporter) = 0;
    virtual void onTransporterStopSending(FComTransporter* transporter) = 0;
    virtual void onTransporterSendError(FComTransporter* transporter, unsigned int error) = 0;
    virtual void onTransporterReceiveError(FComTransporter* transporter, unsigned int error) = 0;
    virtual void onTransmissionQueued(FComTransporter* transporter, unsigned int size) = 0;
    virtual void onTransmissionSent(FComTransporter* transporter, unsigned int size) = 0;
    virtual void onTransmissionReceived(FComTransporter* transporter, unsigned int size) = 0;
    virtual ~FComTransporterEventInterface() = default;
};

// A callback handler: override the callbacks of interest.
class FComTransporterEventInterfaceHandler : public FEventInterfaceHandler<FComTransporterEventInterface> {
public:
    void onTransporterConnecting(FComTransporter*) override {}
    void onTransporterConnected(FComTransporter*) override {}
    void onTransporterConnectFailed(FComTransporter*, unsigned int) override {}
    void onTransporterClosing(FComTransporter*) override {}
    void onTransporterClosed(FComTransporter*) override {}
    void onTransporterRequiresData(FComTransporter*, int, bool&) override {}
    void onTransporterReconnecting(FComTransporter*) override {}
    void onTransporterReconnected(FComTransporter*) override {}
    void onTransporterStopReceiving(FComTransporter*) override {}
    void onTransporterStopSending(FComTransporter*) override {}
    void onTransporterSendError(FComTransporter*, unsigned int) override {}
    void onTransporterReceiveError(FComTransporter*, unsigned int) override {}
    void onTransmissionQueued(FComTransporter*, unsigned int) override {}
    void onTransmissionSent(FComTransporter*, unsigned int) override {}
    void onTransmissionReceived(FComTransporter*, unsigned int) override {}
};

// The abstract byte-stream connection. Every notification hook below logs
// (where marked), raises the event to the event handlers with this
// transporter as sender, then calls the same callback on every callback
// handler; it is never called while the transporter lock is held.
class FComTransporter : public FEventInterfaceSource<FComTransporterEventInterface>,
                        public FEventSource<FComTransporter, FComTransporterEvent>,
                        public FLoggable,
                        public FThreadLock_T<pthread_mutex_t> {
public:
    enum State : int {
        STATE_DISCONNECTED = 0,
        STATE_CONNECTING = 1,
        STATE_CONNECTED = 2,
        STATE_DISCONNECTING = 3,
        STATE_PREPARED_TO_DISCONNECT = 4,
    };

    FComTransporter() = default;
    FComTransporter(const FComTransporter&) = delete;
    FComTransporter& operator=(const FComTransporter&) = delete;

    // Each raises its event to the handlers, which may call back in and take
    // the transporter lock: never raised with it held.
    void onTransporterConnecting(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterConnected(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterConnectFailed(FComTransporter* transporter, unsigned int error) override EXCLUDES(this);
    void onTransporterClosing(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterClosed(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterRequiresData(FComTransporter* transporter, int requirement, bool& cancel) override EXCLUDES(this);
    void onTransporterReconnecting(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterReconnected(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterStopReceiving(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterStopSending(FComTransporter* transporter) override EXCLUDES(this);
    void onTransporterSendError(FComTransporter* transporter, unsigned int error) override EXCLUDES(this);
    void onTransporterReceiveError(FComTransporter* transporter, unsigned int error) override EXCLUDES(this);
    void onTransmissionQueued(FComTransporter* transporter, unsigned int size) override EXCLUDES(this);
    void onTransmissionSent(FComTransporter* transporter, unsigned int size) override EXCLUDES(this);
    void onTransmissionReceived(FComTransporter* transporter, unsigned int size) override EXCLUDES(this);

    ~FComTransporter() override;

    virtual FComTransporter* clone() const = 0;
    virtual bool connect(const wchar_t* server, unsigned short port) = 0;
    virtual bool prepareToDisconnect() = 0;
    virtual bool disconnect() = 0;
    virtual void waitForDisconnectThread() = 0;
    virtual bool send(const unsigned char* data, long length) = 0;
    virtual bool send(FComSendBuffer& buffer) = 0;
    virtual bool send(TFBinary<unsigned char>& binary) = 0;
    virtual long peek(unsigned char*& out, long length) = 0;
    virtual long receive(unsigned char*& out, long maxLength) = 0;
    virtual long receive(FComSendBuffer& buffer, long maxLength) = 0;
    virtual long receive(TFBinary<unsigned char>& binary, long maxLength) = 0;
    virtual long PendingSendDataSize() const = 0;
    virtual long SendQueueSize() const = 0;
    virtual long ReceiveQueueSize() const = 0;
    virtual bool startReceiving() = 0;
    virtual bool startSending() = 0;
    virtual void stopSending() = 0;
    virtual void stopReceiving() = 0;
    virtual int execute(int code, void* data) = 0;
    virtual FGStr<wchar_t> Server() const = 0;
    virtual unsigned short Port() const = 0;
    virtual FGStr<char> Name() const = 0;
    virtual int State() const = 0;
    virtual FGStr<char> LogId() = 0;
    virtual void LogTag(const char* tag) = 0;
    virtual bool isSending() const = 0;
    virtual bool isReceiving() const = 0;
    virtual bool isConnecting() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool isDisconnecting() const = 0;
    virtual bool isDisconnected() const = 0;
    virtual FComTransporterProperties& Properties() = 0;

private:
    void logHook(const char* hook);
    void logHook(const char* hook, unsigned int error);
    void raiseTransporterEvent(FComTransporterEventType type, unsigned int error, unsigned int size) EXCLUDES(this);
};

}  // namespace FSpace
