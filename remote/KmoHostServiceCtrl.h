#pragma once

// The client end of the pipe link to the background service: turns request
// calls into messages, reads every answer and command that comes back and
// raises each as one of five events with a plain record.
//
// Threads: requests may be called from any thread. Every event is raised on
// the read thread of the messenger that received the bytes, with that
// event's lock held; a subscriber copies what it keeps, as the record lives
// only while the event is raised.

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "FComPipeMessenger.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "KRSMessage.h"

namespace FSpace {

struct _KRRequestResult {
    uint32_t requestID = 0;
    uint32_t statusCode = 0;
};

struct _KRProxyInfo {
    FGStr<wchar_t> name;
    bool active = false;
    FGStr<wchar_t> server;
    FGStr<wchar_t> time;
    FGStr<wchar_t> priority;
};

struct _KRServiceInfo {
    uint32_t requestID = 0;
    // 0 online, 1 offline or any other state word, 2 paused.
    int status = 1;
    FGStr<wchar_t> server;
    FGStr<wchar_t> registration;
    FGStr<wchar_t> lastError;
    FGStr<wchar_t> version;
    bool subProcessRunning = false;
    FGStr<wchar_t> subProcessUser;
    FList<_KRProxyInfo> proxyInfos;
};

struct _KRProxyStatus {
    uint32_t requestID = 0;
    FGStr<wchar_t> status;
    FGStr<wchar_t> lastError;
};

struct _KRServiceCommand {
    uint32_t requestID = 0;
    FGStr<wchar_t> command;
    FGStr<wchar_t> executable;
    FGStr<wchar_t> parameters;
};

struct _KRConnectionError {
    int code = 0;
    FGStr<wchar_t> text;
};

class KmoHostServiceCtrl {
public:
    template <class T, class R>
    class RecordDelegate : public FEventDelegate<T, KmoHostServiceCtrl, R> {
    public:
        RecordDelegate(T* object, void (T::*method)(KmoHostServiceCtrl*, R&)) noexcept
            : FEventDelegate<T, KmoHostServiceCtrl, R>(object, method)
        {
        }
        RecordDelegate* clone() const override { return new RecordDelegate(*this); }
    };
    template <class T>
    using EventRequestResultDelegate = RecordDelegate<T, _KRRequestResult>;
    template <class T>
    using EventServiceStatusDelegate = RecordDelegate<T, _KRServiceInfo>;
    template <class T>
    using EventProxyStatusDelegate = RecordDelegate<T, _KRProxyStatus>;
    template <class T>
    using EventServiceCommandDelegate = RecordDelegate<T, _KRServiceCommand>;
    template <class T>
    using ReadErrorDelegate = RecordDelegate<T, _KRConnectionError>;

    // Request results beside the messenger's error numbers.
    static constexpr uint32_t ErrorFailed = 0x80000000u;

    // newMessengerPerRequest false: one connection per pipe, kept and
    // reused; true: a connection per request, ended after its first
    // element.
    explicit KmoHostServiceCtrl(bool newMessengerPerRequest);
    virtual ~KmoHostServiceCtrl();
    KmoHostServiceCtrl(const KmoHostServiceCtrl&) = delete;
    KmoHostServiceCtrl& operator=(const KmoHostServiceCtrl&) = delete;

    // Each returns 0 once written (and, where an answer is awaited, the
    // connection is receiving), else ErrorFailed or the failing call's code.
    uint32_t requestServiceStatus(unsigned int requestId);
    uint32_t requestProxyStatus(unsigned int requestId);
    uint32_t sendServicePauseRequest(unsigned int requestId);
    uint32_t sendServiceContinueRequest(unsigned int requestId);
    uint32_t sendSystemRebootRequest(unsigned int requestId);
    // The same with the command line of the client the service starts once
    // the machine is up again, as the "CommandLine" attribute.
    uint32_t sendSystemRebootRequest(unsigned int requestId, const FGStr<char>& commandLine);
    uint32_t registerServiceAgentRequest(unsigned int requestId);
    uint32_t unregisterServiceAgentRequest(unsigned int requestId);
    uint32_t clientLaunchedNotification(unsigned long long processId, FGStr<char>& sessionId, FGStr<char>& userName);

    // Fills subProcessRunning and subProcessUser from a "SubProcessSessions"
    // text for the given own session (-1 when the user has none).
    static void parseSubProcessSessions(_KRServiceInfo& info, const FGStr<wchar_t>& text, int32_t ownSession);
    void parseSubProcessSessions(_KRServiceInfo& info, const FGStr<wchar_t>& text);

    // Raises what one whole element asks for; unknown names raise nothing.
    void handleElement(const char* element, long length);

    // Open connections (for tests and diagnostics).
    long messengerCount();

    FEvent<KmoHostServiceCtrl, _KRRequestResult> EventRequestResult;
    FEvent<KmoHostServiceCtrl, _KRServiceInfo> EventServiceStatus;
    FEvent<KmoHostServiceCtrl, _KRProxyStatus> EventProxyStatus;
    FEvent<KmoHostServiceCtrl, _KRServiceCommand> EventServiceCommand;
    FEvent<KmoHostServiceCtrl, _KRConnectionError> ReadError;

private:
    using Messenger = FRef<FComMessengerPipe>;

    uint32_t sendRequest(const wchar_t* pipeId, const char* requestTag, const char* statusTag, unsigned int requestId);
    uint32_t sendSimpleRequest(const wchar_t* pipeId, const char* tag, KRSAttributes& attributes, unsigned int requestId);
    uint32_t agentRequest(const char* tag, const char* logFormat, unsigned int requestId);
    // Starts the reader of a listed messenger unless it runs; ErrorFailed
    // for a released one.
    uint32_t startReceiving(const Messenger& messenger);
    static int sendTag(FComMessengerPipe& messenger, const char* tag, unsigned int requestId);
    Messenger messengerForId(const wchar_t* pipeId);
    void releaseSender(FComMessenger* messenger);
    // Frees the released messengers whose callbacks have returned.
    void dropRetired();

    // Marks a messenger whose callback runs: its thread must not be the one
    // to free it, nor may another free it under the running callback.
    struct CallbackScope {
        CallbackScope(KmoHostServiceCtrl& owner, FComMessenger* messenger);
        ~CallbackScope();
        KmoHostServiceCtrl& owner;
        FComMessenger* messenger;
    };

    void Messenger_DataReceived(FComMessenger* messenger, FComMessenger::DataReceivedArg& arg);
    void Messenger_Error(FComMessenger* messenger, int& code);

    std::recursive_mutex m_lock;  // guards m_messengers, m_cutters, m_retired, m_inCallback
    FList<Messenger> m_messengers;
    // Each connection's partial element, used only on its read thread.
    std::map<FComMessenger*, std::shared_ptr<KRSElementCutter>> m_cutters;
    // Released messengers, freed by the next request or the destructor once
    // no callback of theirs runs.
    FList<Messenger> m_retired;
    std::map<FComMessenger*, int> m_inCallback;
    std::condition_variable_any m_callbacksDone;  // m_inCallback became empty
    const bool m_bNewMessengerPerRequest;
};

}  // namespace FSpace
