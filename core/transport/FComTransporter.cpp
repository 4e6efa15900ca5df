/*
 * Keeps the process-wide transport settings and turns each happening a transporter reports into
 * notifications for its listeners. The timing profile is one struct behind a mutex, read and
 * replaced as a whole; the package limit sits in a setting object tied to an environment variable.
 * The notification hooks share one path: state changes and errors are logged first, then an
 * FComTransporterEvent goes to the event handlers, and last the callback of the same name is
 * called on the callback handlers. Event handlers therefore hear of a happening before callback
 * handlers do.
 */
#include "FComTransporter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "CNSLog.h"
#include "FComCountSetting.h"

namespace FSpace {

namespace {

std::mutex g_timingLock;
FComTransportTiming g_timing;
FComCountSetting g_maxLength("KMO_PACKAGE_MAX_LENGTH", FComPackageMinMaxLength, 0xFFFFFFFFull,
                             FComPackageDefaultMaxLength, "a byte count");

}  // namespace

uint32_t FComGetPackageMaxLength()
{
    // The upper bound given to g_maxLength is 0xFFFFFFFF, the largest uint32_t, so a value within
    // its bounds survives this narrowing.
    return static_cast<uint32_t>(g_maxLength.get());
}

unsigned long long FComCountFromEnvironment(const char* name, unsigned long long low, unsigned long long high,
                                            unsigned long long fallback, const char* what)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) {
        return fallback;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno but does not reset it on success, so an older error
    // would make a good number look bad.
    errno = 0;
    // Decimal digits alone: no sign, no blanks.
    const unsigned long long value = *text >= '0' && *text <= '9' ? std::strtoull(text, &end, 10) : 0;
    // end has to stand on the terminator. With a low of 44, "100" passes, "100k" stops at the k
    // and is refused, and "43" converts but lies below the range.
    if (errno != 0 || end == nullptr || *end != 0 || value < low || value > high) {
        CNSLog("%s is not %s from %llu to %llu; using %llu", name, what, low, high, fallback);
        return fallback;
    }
    return value;
}

void FComSetPackageMaxLength(uint32_t length)
{
    g_maxLength.set(length, FComPackageMinMaxLength);
}

FComTransportTiming FComGetTransportTiming()
{
    // The struct is copied under the lock, so a caller gets one consistent profile and keeps it
    // even if another is set while it works.
    std::lock_guard<std::mutex> guard(g_timingLock);
    return g_timing;
}

void FComSetTransportTiming(const FComTransportTiming& timing)
{
    std::lock_guard<std::mutex> guard(g_timingLock);
    g_timing = timing;
}

FComTransporter::~FComTransporter() = default;

void FComTransporter::logHook(const char* hook)
{
    FLogRecord record;
    record << "Transporter" << LogId() << hook;
    addLogRecord(record);
}

void FComTransporter::logHook(const char* hook, unsigned int error)
{
    FLogRecord record;
    record << "Transporter" << LogId() << hook << error;
    addLogRecord(record);
}

// The sender is this object, not the transporter argument of the hooks; the callbacks get that
// argument instead.
void FComTransporter::raiseTransporterEvent(FComTransporterEventType type, unsigned int error, unsigned int size)
{
    FComTransporterEvent event(type, error, size);
    raiseEvent(this, event);
}

void FComTransporter::onTransporterConnecting(FComTransporter* transporter)
{
    logHook("onTransporterConnecting()");
    raiseTransporterEvent(EVENT_CONNECTING, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterConnecting, transporter);
}

void FComTransporter::onTransporterConnected(FComTransporter* transporter)
{
    logHook("onTransporterConnected()");
    raiseTransporterEvent(EVENT_CONNECTED, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterConnected, transporter);
}

void FComTransporter::onTransporterConnectFailed(FComTransporter* transporter, unsigned int error)
{
    logHook("onTransporterConnectFailed()");
    raiseTransporterEvent(EVENT_CONNECT_FAILED, error, 0);
    raiseEvent2(&FComTransporterEventInterface::onTransporterConnectFailed, transporter, error);
}

void FComTransporter::onTransporterClosing(FComTransporter* transporter)
{
    logHook("onTransporterClosing()");
    raiseTransporterEvent(EVENT_CLOSING, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterClosing, transporter);
}

void FComTransporter::onTransporterClosed(FComTransporter* transporter)
{
    logHook("onTransporterClosed()");
    raiseTransporterEvent(EVENT_CLOSED, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterClosed, transporter);
}

void FComTransporter::onTransporterRequiresData(FComTransporter* transporter, int requirement, bool& cancel)
{
    FComTransporterEvent event(EVENT_REQUIRES_DATA, static_cast<unsigned int>(requirement), 0);
    // The flag travels in the lowest byte of the event's change-size word, so a true cancel makes
    // ChangeSize() 1. It is read back after the event handlers have run, and the callbacks below
    // start from the handlers' answer.
    event.Canceled(cancel);
    raiseEvent(this, event);
    cancel = event.Canceled();
    raiseEvent3(&FComTransporterEventInterface::onTransporterRequiresData, transporter, requirement, cancel);
}

void FComTransporter::onTransporterReconnecting(FComTransporter* transporter)
{
    logHook("onTransporterReconnecting()");
    raiseTransporterEvent(EVENT_RECONNECTING, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterReconnecting, transporter);
}

void FComTransporter::onTransporterReconnected(FComTransporter* transporter)
{
    logHook("onTransporterReconnected()");
    raiseTransporterEvent(EVENT_RECONNECTED, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterReconnected, transporter);
}

void FComTransporter::onTransporterStopReceiving(FComTransporter* transporter)
{
    logHook("onTransporterStopReceiving()");
    raiseTransporterEvent(EVENT_STOP_RECEIVING, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterStopReceiving, transporter);
}

void FComTransporter::onTransporterStopSending(FComTransporter* transporter)
{
    logHook("onTransporterStopSending()");
    raiseTransporterEvent(EVENT_STOP_SENDING, 0, 0);
    raiseEvent1(&FComTransporterEventInterface::onTransporterStopSending, transporter);
}

void FComTransporter::onTransporterSendError(FComTransporter* transporter, unsigned int error)
{
    logHook("onTransporterSendError()", error);
    // Send and receive errors both become EVENT_ERROR with the same fields. An event handler
    // cannot tell the direction; only the callbacks keep the two apart.
    raiseTransporterEvent(EVENT_ERROR, error, 0);
    raiseEvent2(&FComTransporterEventInterface::onTransporterSendError, transporter, error);
}

void FComTransporter::onTransporterReceiveError(FComTransporter* transporter, unsigned int error)
{
    logHook("onTransporterReceiveError()", error);
    raiseTransporterEvent(EVENT_ERROR, error, 0);
    raiseEvent2(&FComTransporterEventInterface::onTransporterReceiveError, transporter, error);
}

void FComTransporter::onTransmissionQueued(FComTransporter* transporter, unsigned int size)
{
    // The three transmission hooks write no log record. They carry the byte count in the event's
    // change-size word and leave the error code 0.
    raiseTransporterEvent(EVENT_TRANSMISSION_QUEUED, 0, size);
    raiseEvent2(&FComTransporterEventInterface::onTransmissionQueued, transporter, size);
}

void FComTransporter::onTransmissionSent(FComTransporter* transporter, unsigned int size)
{
    raiseTransporterEvent(EVENT_TRANSMISSION_SENT, 0, size);
    raiseEvent2(&FComTransporterEventInterface::onTransmissionSent, transporter, size);
}

void FComTransporter::onTransmissionReceived(FComTransporter* transporter, unsigned int size)
{
    raiseTransporterEvent(EVENT_TRANSMISSION_RECEIVED, 0, size);
    raiseEvent2(&FComTransporterEventInterface::onTransmissionReceived, transporter, size);
}

}  // namespace FSpace
