#pragma once

// The service's answers and commands as plain values for the user-session
// programs, made from the pipe client's records (ObjcDTOFactory). Text is
// UTF-8, one byte per wide unit of the record.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "KmoHostServiceCtrl.h"

namespace FSpace {

struct OKRProxyInfo {
    std::string name;
    std::string server;
    std::string time;
    std::string priority;
    bool active = false;
};

struct OKRServiceInfo {
    uint32_t requestID = 0;
    int status = 1;  // 0 online, 1 offline, 2 paused, 3 initial
    std::string server;
    std::string registration;
    std::string lastError;
    std::string version;
    bool subProcessRunning = false;
    std::string subProcessUser;
    std::vector<OKRProxyInfo> proxyInfos;

    // The text of "StatusOnline" (0), "StatusPaused" (2), "StatusInitial"
    // (3) or "StatusOffline" (any other) from the text hook; the key itself
    // without a hook or without a text for it.
    static std::string serviceStateAsString(int state);
    // Looks a text up by key; the programs set it to their string table.
    // May be called from any thread; an empty function removes it.
    static void setLocalizedTextHandler(std::function<std::string(const std::string&)> handler);

    // "ServiceStatus: <state> server: <server>", or without the server part
    // when there is none.
    std::string description() const;
};

struct OKRRequestResult {
    uint32_t requestID = 0;
    uint32_t statusCode = 0;
};

struct OKRProxyStatus {
    uint32_t requestID = 0;
    std::string status;
    std::string lastError;
};

struct OKRServiceCommand {
    uint32_t requestID = 0;
    std::string command;
    std::string executable;
    std::string parameters;
};

// A reply handed to a completion block; monostate when there is none.
using OKRReply = std::variant<std::monostate, OKRServiceInfo, OKRProxyStatus, OKRRequestResult>;

class ObjcDTOFactory {
public:
    static OKRRequestResult convertRequestResult(const _KRRequestResult& record);
    static OKRServiceInfo convertKRServiceInfo(const _KRServiceInfo& record);
    static OKRProxyInfo convertProxyInfo(const _KRProxyInfo& record);
    static OKRProxyStatus convertProxyStatus(const _KRProxyStatus& record);
    static OKRServiceCommand convertKRServiceCommand(const _KRServiceCommand& record);
};

}  // namespace FSpace
