/*
 * Turns the pipe client's records into plain values field by field, with wide text passed through
 * narrowBytes(), and names service states for display. The state text comes from one process-wide
 * handler that setLocalizedTextHandler() stores and serviceStateAsString() reads, both under
 * g_textLock.
 */
#include "OKRObjects.h"

#include <mutex>

#include "RemoteBytes.h"

namespace FSpace {

namespace {

std::mutex g_textLock;
std::function<std::string(const std::string&)> g_textHandler;

}  // namespace

void OKRServiceInfo::setLocalizedTextHandler(std::function<std::string(const std::string&)> handler)
{
    std::lock_guard<std::mutex> guard(g_textLock);
    // Replaces the handler for later lookups; a call that has already copied the old one still
    // finishes with it.
    g_textHandler = std::move(handler);
}

std::string OKRServiceInfo::serviceStateAsString(int state)
{
    const char* key = state == 0 ? "StatusOnline" : state == 2 ? "StatusPaused" : state == 3 ? "StatusInitial" : "StatusOffline";
    // The handler is copied under the lock and called after its release. A slow handler then
    // blocks nobody, and one that calls setLocalizedTextHandler() itself does not deadlock on the
    // non-recursive mutex.
    std::function<std::string(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard(g_textLock);
        handler = g_textHandler;
    }
    if (handler) {
        std::string text = handler(key);
        if (!text.empty()) {
            return text;
        }
    }
    return key;
}

std::string OKRServiceInfo::description() const
{
    // The state part goes through the text handler, so this string can differ between programs and
    // languages.
    std::string out = "ServiceStatus: " + serviceStateAsString(status);
    if (!server.empty()) {
        out += " server: " + server;
    }
    return out;
}

OKRRequestResult ObjcDTOFactory::convertRequestResult(const _KRRequestResult& record)
{
    return OKRRequestResult{record.requestID, record.statusCode};
}

OKRServiceInfo ObjcDTOFactory::convertKRServiceInfo(const _KRServiceInfo& record)
{
    OKRServiceInfo info;
    info.requestID = record.requestID;
    info.status = record.status;
    info.server = narrowBytes(record.server);
    info.registration = narrowBytes(record.registration);
    info.lastError = narrowBytes(record.lastError);
    info.version = narrowBytes(record.version);
    info.subProcessRunning = record.subProcessRunning;
    info.subProcessUser = narrowBytes(record.subProcessUser);
    // The proxies keep the record's order.
    for (const _KRProxyInfo& proxy : record.proxyInfos) {
        info.proxyInfos.push_back(convertProxyInfo(proxy));
    }
    return info;
}

OKRProxyInfo ObjcDTOFactory::convertProxyInfo(const _KRProxyInfo& record)
{
    return OKRProxyInfo{narrowBytes(record.name), narrowBytes(record.server), narrowBytes(record.time), narrowBytes(record.priority), record.active};
}

OKRProxyStatus ObjcDTOFactory::convertProxyStatus(const _KRProxyStatus& record)
{
    return OKRProxyStatus{record.requestID, narrowBytes(record.status), narrowBytes(record.lastError)};
}

OKRServiceCommand ObjcDTOFactory::convertKRServiceCommand(const _KRServiceCommand& record)
{
    return OKRServiceCommand{record.requestID, narrowBytes(record.command), narrowBytes(record.executable), narrowBytes(record.parameters)};
}

}  // namespace FSpace
