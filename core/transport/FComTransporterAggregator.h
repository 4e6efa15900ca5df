#pragma once

#include <atomic>
#include <chrono>

#include "FComTransporterBase.h"
#include "FTypeContainer.h"

namespace FSpace {

// A transporter that carries no bytes itself: it connects through fresh
// clones of its prototypes, in list order and cyclically, until one works,
// falls back to the next one when a connection fails or closes, and forwards
// every byte-stream operation to the clone in use (the active child).
//
// The threads of the active child count as the aggregator's own: its last
// reference must not be released from inside one of its event handlers.
// The destructor waits for every call of onEvent in progress, also for one
// on a child's thread that dropped that child itself (a source's unregister
// never waits for a call on its own thread).
class FComTransporterAggregator : public FComTransporterBase,
                                  public FEventHandler<FComTransporter, FComTransporterEvent>,
                                  public FValuePropertyOwner<FComTransporterProperty, FThreadLock_T<pthread_mutex_t>> {
public:
    using Children = FList<FRef<FComTransporter>>;
    static constexpr unsigned int ErrorNoConnection = 0xFFFFFFFF;

    // Two TCP transporters (true, 30, 30).
    FComTransporterAggregator();
    // Shares the given prototypes.
    explicit FComTransporterAggregator(const Children& children);
    // Shares the prototypes and takes the log tag; nothing else.
    FComTransporterAggregator(const FComTransporterAggregator& other);
    ~FComTransporterAggregator() override;

    FComTransporter* clone() const override;
    // False when not disconnected, and when there is no prototype to try.
    bool connect(const wchar_t* server, unsigned short port) override;
    bool send(const unsigned char* data, long length) override;
    bool send(FComSendBuffer& buffer) override;
    bool send(TFBinary<unsigned char>& binary) override;
    // Where the active child can take it.
    bool sendFilling(const std::shared_ptr<FComFillingBlock>& block) override;
    long peek(unsigned char*& out, long length) override;
    long receive(unsigned char*& out, long maxLength) override;
    long receive(FComSendBuffer& buffer, long maxLength) override;
    long receive(TFBinary<unsigned char>& binary, long maxLength) override;
    long PendingSendDataSize() const override;
    long SendQueueSize() const override;
    long ReceiveQueueSize() const override;
    bool startReceiving() override;
    bool startSending() override;
    void stopSending() override;
    void stopReceiving() override;
    int execute(int code, void* data) override;
    FGStr<wchar_t> Server() const override;
    unsigned short Port() const override;
    FGStr<char> Name() const override;
    FGStr<char> LogId() override;
    void LogTag(const char* tag) override;
    bool isSending() const override;
    bool isReceiving() const override;
    bool isConnecting() const override;
    bool isConnected() const override;
    bool isDisconnecting() const override;
    bool isDisconnected() const override;
    FComTransporterProperties& Properties() override;
    int thread_prepare_disconnect() override;
    int thread_disconnect() override;
    // A logbook reaches a child when that child becomes active.
    void onLogBookAttached(FRef<FLogBook> book) override;
    void onLogBookDetached() override;
    bool onEvent(FComTransporter* source, FComTransporterEvent& event) override;
    void onPropertyChanged(const FComTransporterProperty& key, const TFValueBase<FTypeId>& value) override;

protected:
    using Clock = std::chrono::steady_clock;

    void try_next_transporter();
    void switch_transporter(FRef<FComTransporter> next);
    bool try2close_transporters();
    bool cleanupTransporters(bool wait);

    // A counted copy of the active child, read under the transporter lock.
    FRef<FComTransporter> activeChild() const;
    long garbageCount() const;

    // Transporter lock: the active child, the index, both flags, the times,
    // the stored server and port.
    FRef<FComTransporter> m_active;
    Children m_children;
    long long m_llNextIndex = 0;
    bool m_bReconnectPending = false;
    bool m_bClosing = false;
    bool m_bSeriesStarted = false;
    Clock::time_point m_seriesStart;
    bool m_bAttempted = false;
    Clock::time_point m_lastAttempt;
    FGStr<wchar_t> m_strAggregatorServer;
    unsigned short m_usAggregatorPort = 0;
    mutable FThreadLock_T<pthread_mutex_t> m_garbageLock;
    FQList<FRef<FComTransporter>> m_garbage GUARDED_BY(m_garbageLock);
    // The reaper frees each dropped clone once its teardown has ended, while
    // the aggregator stays connected; it runs only while there is garbage.
    FThread_T<pthread_t> m_reaper;
    bool m_bReaping GUARDED_BY(m_garbageLock) = false;  // a reaper runs or is starting
    bool m_bReaperStopped GUARDED_BY(m_garbageLock) = false;  // none starts any more
    FThreadCondition_T<F_COND_HANDLE> m_reaperStop;
    FValuePropertiesEx<FComTransporterProperty, FThreadLock_T<pthread_mutex_t>> m_aggregatorProperties;

private:
    // Replaces the active child; with attempt set, not while closing.
    bool swapActive(const FRef<FComTransporter>& next, bool attempt, FRef<FComTransporter>& previous);
    void adopt(const FRef<FComTransporter>& next);
    void park(const FRef<FComTransporter>& previous);
    void startReaper();
    void stopReaper();
    void reapGarbage();
    // Releases the dropped clones whose state is disconnected again.
    void releaseEndedGarbage();
    bool disconnectThreadBusy() const;
    void waitForCallsIn();

    // Calls of onEvent in progress, on any thread.
    std::atomic<int> m_callsIn{0};
};

}  // namespace FSpace
