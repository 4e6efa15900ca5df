/*
 * Puts a reboot request first to the consent hook and then, on a yes, to logind over a bus
 * connection opened for that one call. The hook is shared state under g_hookLock; requestReboot
 * works on its own copy, so replacing the hook does not disturb a request already waiting for its
 * answer.
 */
#include "PlatReboot.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>

namespace FSpace::Platform {

namespace {

std::mutex g_hookLock;
RebootConsentHook g_hook;

void setError(std::string* error, const char* what, int code, const sd_bus_error* busError)
{
    if (error == nullptr) {
        return;
    }
    *error = what;
    // The bus's own message is preferred; without one, the negative return code is read as an
    // errno, so -2 appends "No such file or directory".
    if (busError != nullptr && busError->message != nullptr) {
        *error += ": ";
        *error += busError->message;
    } else if (code < 0) {
        *error += ": ";
        *error += std::strerror(-code);
    }
}

}  // namespace

void setRebootConsentHook(RebootConsentHook hook)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hook = std::move(hook);
}

RebootOutcome requestReboot(const RebootRequestInfo& request, std::string* error)
{
    RebootConsentHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = g_hook;
    }
    // Asked outside the lock: the hook may wait for the user.
    if (!hook || !hook(request)) {
        // A refusal leaves the error text untouched.
        return RebootOutcome::Refused;
    }
    sd_bus* bus = nullptr;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) {
        setError(error, "the system bus cannot be reached", rc, nullptr);
        return RebootOutcome::Failed;
    }
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "Reboot", &busError, nullptr, "b", 1);
    const RebootOutcome outcome = rc < 0 ? RebootOutcome::Failed : RebootOutcome::Requested;
    if (rc < 0) {
        setError(error, "logind refused the reboot", rc, &busError);
    }
    // Freed only after setError has copied the message out of it.
    sd_bus_error_free(&busError);
    sd_bus_flush_close_unref(bus);
    return outcome;
}

}  // namespace FSpace::Platform
