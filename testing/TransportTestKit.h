#pragma once

// Test infrastructure of the transport suites: event recorders, a capturing
// logbook, loopback listeners, socat peers and the shortened timing profile.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComTransporter.h"
#include "FUniqueFd.h"
#include "FPortLock.h"
#include "FLog.h"

namespace FTest {

using FSpace::FComTransporter;
using FSpace::FComTransporterEvent;

// One notification as a handler saw it.
struct FRecordedEvent {
    uint32_t type = 0;
    unsigned int error = 0;
    unsigned int size = 0;
    const void* sender = nullptr;
};

// Records both notification forms of the transporters it is attached to:
// the events and the callbacks (a callback is recorded with the code of the
// event it matches), so a test can check that every hook raised both.
class FTransporterRecorder : public FSpace::FComTransporterEventHandler,
                             public FSpace::FComTransporterEventInterfaceHandler {
public:
    FTransporterRecorder() = default;
    ~FTransporterRecorder() override;

    void attach(FComTransporter& transporter);
    void detach(FComTransporter& transporter);

    // Event codes in order; the transmission events 13 to 15 only when asked.
    std::vector<uint32_t> types(bool withTransmission = false) const;
    std::vector<uint32_t> callbackTypes(bool withTransmission = false) const;
    std::vector<FRecordedEvent> events() const;
    std::vector<FRecordedEvent> callbacks() const;
    // Sum of the sizes of the events of one type.
    unsigned long long total(uint32_t type) const;
    size_t count(uint32_t type) const;
    void clear();

    // Waits until the predicate over the recorded events holds.
    bool waitUntil(const std::function<bool(const std::vector<FRecordedEvent>&)>& done, int timeoutMs = 10000) const;
    bool waitForType(uint32_t type, size_t count = 1, int timeoutMs = 10000) const;
    bool waitForTotal(uint32_t type, unsigned long long total, int timeoutMs = 10000) const;

    bool onEvent(FComTransporter* sender, FComTransporterEvent& event) override;

    void onTransporterConnecting(FComTransporter* t) override { call(t, 1, 0, 0); }
    void onTransporterConnected(FComTransporter* t) override { call(t, 2, 0, 0); }
    void onTransporterConnectFailed(FComTransporter* t, unsigned int error) override { call(t, 3, error, 0); }
    void onTransporterClosing(FComTransporter* t) override { call(t, 4, 0, 0); }
    void onTransporterClosed(FComTransporter* t) override { call(t, 5, 0, 0); }
    void onTransporterRequiresData(FComTransporter* t, int requirement, bool&) override
    {
        call(t, 7, static_cast<unsigned int>(requirement), 0);
    }
    void onTransporterReconnecting(FComTransporter* t) override { call(t, 10, 0, 0); }
    void onTransporterReconnected(FComTransporter* t) override { call(t, 11, 0, 0); }
    void onTransporterStopReceiving(FComTransporter* t) override { call(t, 9, 0, 0); }
    void onTransporterStopSending(FComTransporter* t) override { call(t, 8, 0, 0); }
    void onTransporterSendError(FComTransporter* t, unsigned int error) override { call(t, 6, error, 0); }
    void onTransporterReceiveError(FComTransporter* t, unsigned int error) override { call(t, 6, error, 0); }
    void onTransmissionQueued(FComTransporter* t, unsigned int size) override { call(t, 13, 0, size); }
    void onTransmissionSent(FComTransporter* t, unsigned int size) override { call(t, 14, 0, size); }
    void onTransmissionReceived(FComTransporter* t, unsigned int size) override { call(t, 15, 0, size); }

private:
    void call(FComTransporter* sender, uint32_t type, unsigned int error, unsigned int size);
    bool settled() const;
    static std::vector<uint32_t> codes(const std::vector<FRecordedEvent>& list, bool withTransmission);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FRecordedEvent> m_events;
    std::vector<FRecordedEvent> m_callbacks;
    std::atomic<bool> m_bothForms{false};
};

// A logbook that keeps every line (items joined by tabs) and every last error.
class FTestLogBook : public FSpace::FLogBook {
public:
    void add(const FSpace::FLogRecord& record) override;
    void writeStream(unsigned char direction, int streamId, const void* data, long length) override;
    bool getSessionTransferLog(FSpace::FGStr<wchar_t>& out) override;

    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    bool waitFor(const std::string& text, int timeoutMs = 10000) const;
    // Bytes handed to writeStream per direction (0 in, 1 out).
    unsigned long long streamed(unsigned char direction) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    unsigned long long m_streamed[2] = {0, 0};
};

// Holds the first thread that logs a line containing the needle until the
// test releases it (at most 60 s): a race window opened at that line.
class FHoldingLogBook : public FTestLogBook {
public:
    explicit FHoldingLogBook(std::string needle) : m_needle(std::move(needle)) {}

    void add(const FSpace::FLogRecord& record) override;
    bool waitHeld();
    void release();

private:
    const std::string m_needle;
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    bool m_held = false;
    bool m_released = false;
};

// Debug lines switched on and routed into a logbook for its lifetime.
class FDebugLinesInto {
public:
    explicit FDebugLinesInto(FSpace::FRef<FSpace::FLogBook> book);
    ~FDebugLinesInto();
    FDebugLinesInto(const FDebugLinesInto&) = delete;
    FDebugLinesInto& operator=(const FDebugLinesInto&) = delete;

private:
    const bool m_wasOn;
};

// Routes CNSLog lines into a capturing logbook for its lifetime.
class FCapturedSystemLog {
public:
    FCapturedSystemLog();
    ~FCapturedSystemLog();
    FTestLogBook& book() { return *m_book; }
    // A session made meanwhile took the lines for its own logbook: route
    // them here again.
    void routeHere();

private:
    FSpace::FRef<FTestLogBook> m_book;
};

// Sets a transport timing profile for its lifetime.
class FScopedTransportTiming {
public:
    explicit FScopedTransportTiming(const FSpace::FComTransportTiming& timing);
    ~FScopedTransportTiming();

private:
    FSpace::FComTransportTiming m_saved;
};

// A profile with short periods for tests; the connect time-out stays.
FSpace::FComTransportTiming FFastTransportTiming();

// A port of 127.0.0.1 that was free a moment ago, from below the ephemeral range.
unsigned short FFreeLoopbackPort();

// True in builds with UBSan's dynamic type check. Its slow path probes memory
// through a pipe of its own: at the descriptor limit that probe fails and a
// sound call is reported as undefined, depending on which types its small
// cache still holds. Cases that exhaust descriptors run in the other builds.
bool FTypeCheckNeedsDescriptors();

// A listener on 127.0.0.1. With accepting set a thread accepts every
// connection; without it nothing is accepted, so once the backlog is full
// further connection attempts get no answer.
class FTestListener {
public:
    explicit FTestListener(unsigned short port = 0, bool accepting = true, int backlog = 16);
    ~FTestListener();
    FTestListener(const FTestListener&) = delete;
    FTestListener& operator=(const FTestListener&) = delete;

    bool ok() const { return static_cast<bool>(m_listenFd); }
    unsigned short port() const { return m_port; }
    // For a listener that does not accept: fills its backlog with
    // connections of its own, so the next attempts stay unanswered.
    void fillBacklog();
    bool waitForConnections(size_t count, int timeoutMs = 10000) const;
    size_t connectionCount() const;
    // Orderly close of an accepted connection.
    void closeConnection(size_t index);
    // Close with a reset (linger 0).
    void resetConnection(size_t index);
    bool sendAll(size_t index, const std::string& data);
    // Reads exactly count bytes; what arrived when the time ran out otherwise.
    std::string readBytes(size_t index, size_t count, int timeoutMs = 10000);
    // True once the peer has closed its side (recv gives 0 or an error).
    bool waitForPeerClose(size_t index, int timeoutMs = 10000);
    // Every byte until the peer closes its side; closed tells whether it did in time.
    std::string readUntilClose(size_t index, bool& closed, int timeoutMs = 10000);

private:
    FSpace::FUniqueFd takeFd(size_t index);
    int fd(size_t index) const;
    void acceptLoop();

    FSpace::FUniqueFd m_listenFd;
    unsigned short m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FSpace::FUniqueFd> m_fds;
    std::vector<FSpace::FUniqueFd> m_fillers;
    std::thread m_thread;
};

// A child process in a process group of its own, ended by its id.
class FTestProcess {
public:
    explicit FTestProcess(const std::vector<std::string>& argv);
    ~FTestProcess();
    FTestProcess(const FTestProcess&) = delete;
    FTestProcess& operator=(const FTestProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void stop();

private:
    pid_t m_pid = -1;
};

// socat echoing every connection on 127.0.0.1:port; returned once it accepts.
std::unique_ptr<FTestProcess> FStartSocatEcho(unsigned short port);
// socat connecting to 127.0.0.1:port and echoing what it receives.
std::unique_ptr<FTestProcess> FStartSocatClient(unsigned short port);

// A plain blocking client socket connected to 127.0.0.1:port; empty on failure.
FSpace::FUniqueFd FConnectLoopback(unsigned short port);

}  // namespace FTest
