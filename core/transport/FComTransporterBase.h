#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "FComSendQueue.h"
#include "FComTransporter.h"

namespace FSpace {

// The common implementation of every transporter: the state machine, the
// send and receive queues, the property map, the log id and the connect,
// send, event, disconnect and watchdog threads. A concrete transporter fills
// the thread hooks; this class turns their results into events.
//
// Lifetime: the user that releases the last reference blocks until the
// disconnect sequence has finished, so the last reference must never be
// released on one of the transporter's own threads (from inside one of its
// event handlers). Every most-derived destructor calls waitForDisconnection
// before it releases its own members.
class FComTransporterBase : public FComTransporter {
public:
    FComTransporterBase();
    ~FComTransporterBase() override;

    bool connect(const wchar_t* server, unsigned short port) override;
    bool prepareToDisconnect() override;
    bool disconnect() override;
    void waitForDisconnectThread() override;
    bool send(const unsigned char* data, long length) override;
    bool send(FComSendBuffer& buffer) override;
    bool send(TFBinary<unsigned char>& binary) override;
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
    int State() const override;
    FGStr<char> LogId() override;
    void LogTag(const char* tag) override;
    bool isSending() const override;
    bool isReceiving() const override;
    bool isConnecting() const override;
    bool isConnected() const override;
    bool isDisconnecting() const override;
    bool isDisconnected() const override;
    FComTransporterProperties& Properties() override;

    // Thread hooks of the concrete transporters; these do nothing and return 0.
    // thread_connect: 0 connected, else failed with the cause in error.
    virtual int thread_connect(unsigned int& error);
    // One pass of the send loop: 0 go on, else sending failed.
    virtual int thread_send(unsigned int& error);
    // The whole receive loop: 0 quiet end, 1 the peer ended its sending in
    // an orderly way, 2 failed with the cause in error, other: disconnect.
    virtual int thread_event(unsigned int& error);
    // Makes blocked input and output return; result ignored.
    virtual int thread_prepare_disconnect();
    // Releases the connection; result ignored.
    virtual int thread_disconnect();
    // Runs until the watchdog stop condition is set: 0 quiet end, 2 the
    // connection is dead, other non-zero: disconnect.
    virtual int thread_watchdog(unsigned int& error);
    // True when a watchdog already exists (nothing done).
    virtual bool startConnectionWatchDog();
    virtual void stopConnectionWatchDog();

    // Queues a block that its writer is still filling, for a transporter
    // that sends a block's front before the rest exists; raises the queued
    // event for its whole size. False, the block not taken, where the
    // transporter cannot (the default) or sending has ended.
    virtual bool sendFilling(const std::shared_ptr<FComFillingBlock>& block);

    // Drops every byte of both queues, for an owner that has retired the
    // transporter: nobody will read or send them any more.
    void discardQueues();

    // Address of the transporter whose destructor ran last; diagnostics only.
    static std::atomic<const void*> lastDeletedTransporter;

protected:
    bool updateState(int from, int to);
    bool updateState(int from1, int from2, int to);
    bool updateState(int from1, int from2, int from3, int to);
    void SetBufferedSendDataSize(long size);
    void waitForSendThread();
    void waitForEventThread();
    void waitForWatchdogThread();
    // First step of every destructor; may be called more than once.
    void waitForDisconnection();
    void InitLogId();
    void wakeSendThread();
    // Called by send after bytes were queued and their event raised, with
    // no lock held; wakes the send thread. A transporter that can pass the
    // bytes on from the caller's thread does so here.
    virtual void sendQueued();
    // The address that debug lines and the log id print.
    unsigned long address() const noexcept
    {
        return reinterpret_cast<unsigned long>(static_cast<const FComTransporter*>(this));
    }

    using ByteQueue = FFIFOBuffer<unsigned char, 2048, FThreadLock_T<pthread_mutex_t>>;

    // Guarded by the transporter lock.
    FGStr<wchar_t> m_strServer GUARDED_BY(this);
    unsigned short m_usPort GUARDED_BY(this) = 0;
    int m_iState GUARDED_BY(this) = STATE_DISCONNECTED;
    bool m_bStopSending GUARDED_BY(this) = false;
    bool m_bStopReceiving GUARDED_BY(this) = false;
    // From a disconnect that starts a teardown to that teardown's state change.
    bool m_bTearingDown GUARDED_BY(this) = false;
    // Set when m_bTearingDown goes back to false; reset when it is set.
    FThreadCondition_T<F_COND_HANDLE> m_teardownEnded;
    // The running teardown's thread, once it has begun (transporter lock).
    pthread_t m_teardownThread GUARDED_BY(this){};
    bool m_bTeardownThreadKnown GUARDED_BY(this) = false;
    // Each with its own lock.
    FComSendQueue m_sendQueue;
    ByteQueue m_receiveQueue;
    FThreadCondition_T<F_COND_HANDLE> m_sendWake;
    long m_lBufferedSendDataSize GUARDED_BY(this) = 0;
    FThread_T<pthread_t> m_connectThread;
    FThread_T<pthread_t> m_sendThread;
    FThread_T<pthread_t> m_eventThread;
    FThread_T<pthread_t> m_disconnectThread;
    FThread_T<pthread_t>* m_pWatchdogThread GUARDED_BY(this) = nullptr;
    FThreadCondition_T<F_COND_HANDLE> m_watchdogStop;
    FGStr<char> m_strLogTag GUARDED_BY(this);
    FGStr<char> m_strLogId GUARDED_BY(this);
    FComTransporterProperties m_properties;

private:
    void setStateLocked(int to) REQUIRES(this);
    void endTeardownLocked() REQUIRES(this);
    void _thread_connect();
    void _thread_send();
    void _thread_event();
    void _thread_disconnect();
    void _thread_watchdog();
    bool readBoolProperty(FComTransporterProperty key);
};

}  // namespace FSpace
