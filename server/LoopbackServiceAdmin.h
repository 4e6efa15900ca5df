#pragma once

// The loopback server's side of the remote-access service: it answers the
// service's four requests (registration, its update and withdrawal, the
// state report) as scripted, keeps every request with its members, keeps
// the registrations it granted, and pushes the three notifications and the
// faults a service must live through. It reads and writes the service's
// own record declarations, nothing of the service object.
//
// Threads: every member may be called from any thread; the layers call
// answer() on their reader threads. No lock is held while a layer pushes
// or the listener runs.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeGuid.h"
#include "FTypeThread.h"
#include "LoopbackStateTable.h"

namespace FSpace::Server {

class LoopbackSessionLayer;
class LoopbackSessionServer;

class LoopbackServiceAdmin {
public:
    enum class Request { RegisterService, UnregisterService, UpdateServiceRegistration, UpdateServiceState };
    static constexpr size_t RequestKinds = 4;
    static const char* nameOf(Request request);
    // False for any other root name.
    static bool requestOf(const std::string& root, Request& request);

    struct Script {
        enum class Kind { Success, Failure, Silent };
        Kind kind = Kind::Success;
        // Failures (code, text) answered first, then kind: "N failures, then
        // success" is Success with N here.
        int failuresFirst = 0;
        int code = 0;
        std::wstring text;
        // The name a state reply gives the service; empty: its registered one.
        std::wstring name;
    };

    // One request as it arrived, its members by name in declared order
    // (each member's text form).
    struct Received {
        size_t link = 0;
        std::string root;
        std::string header;
        std::vector<std::pair<std::string, std::wstring>> members;
        // The member's text; empty when the record has no such member.
        std::wstring member(const std::string& name) const;
    };

    enum class Fault {
        NoFrame,            // content that is no message frame
        NotXml,             // a header that is not XML
        UnknownRoot,        // a record name nobody knows
        DuplicateChildren,  // a connect notification with strCommand twice
        ThreeInOneWrite,    // the three notifications as three packages in one write
    };

    explicit LoopbackServiceAdmin(LoopbackSessionServer& server);
    LoopbackServiceAdmin(const LoopbackServiceAdmin&) = delete;
    LoopbackServiceAdmin& operator=(const LoopbackServiceAdmin&) = delete;

    void attach(LoopbackSessionLayer* layer, size_t link) EXCLUDES(m_lock);
    void detach(size_t link) EXCLUDES(m_lock);
    // The link was let go for good (LoopbackSessionHost): nothing of it is
    // kept. Entries kept for links now, all of them together (a test's
    // measure of what the server holds).
    void forgetLink(size_t link) EXCLUDES(m_lock);
    size_t linkEntries() const EXCLUDES(m_lock);
    // The replies to one received record of that link: nothing for records
    // that are not the service's, or that the script leaves unanswered.
    std::vector<std::string> answer(size_t link, const std::string& root, const std::string& header)
        EXCLUDES(m_listenerLock, m_lock);

    // Every registration gets this GUID; the empty GUID (the default): a new
    // one each.
    void setServiceGuid(const FGUID& guid) EXCLUDES(m_lock);
    // Replaces the request's script and starts its failure count again.
    void script(Request request, const Script& script) EXCLUDES(m_lock);
    // The registrations granted and not withdrawn: GUID text, name.
    std::map<std::wstring, std::wstring> registrations() const EXCLUDES(m_lock);

    // Each service's state table by its GUID text: the state texts and the
    // update error of its state reports answered with success.
    std::map<std::wstring, LoopbackStateTable> stateTables() const EXCLUDES(m_lock);

    std::vector<Received> requests() const EXCLUDES(m_lock);
    size_t requestCount() const EXCLUDES(m_lock);
    bool waitForRequests(size_t count, int timeoutMs = 30000) const EXCLUDES(m_lock);
    // Waits until pred holds over the requests so far.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeoutMs = 30000) const
        EXCLUDES(m_lock);
    // Called with every request after it was kept (and answered); calls
    // are serialised.
    void setListener(std::function<void(const Received&)> listener) EXCLUDES(m_listenerLock);

    // Notifications to the service on that link; false when the link has
    // no layer here.
    bool pushConnect(size_t link, const std::wstring& command, const std::wstring& parameters) EXCLUDES(m_lock);
    bool pushWol(size_t link, const std::wstring& mac) EXCLUDES(m_lock);
    bool pushAutoUpdate(size_t link, const std::wstring& url) EXCLUDES(m_lock);
    bool pushFault(size_t link, Fault fault) EXCLUDES(m_lock);

    // A notification of a command script.
    struct Notification {
        enum class Kind { Connect, Wol, AutoUpdate };
        Kind kind = Kind::Connect;
        std::wstring text;        // command, MAC address or URL
        std::wstring parameters;  // a command's
    };
    // Sent once on each link, after the reply to its first state report
    // answered with success.
    void setCommandScript(std::vector<Notification> script) EXCLUDES(m_lock);
    // One notification now; false when the link has no layer here.
    bool push(size_t link, const Notification& notification) EXCLUDES(m_lock);

    // The most requests kept; later ones are counted, answered, not kept.
    static constexpr size_t RequestsKept = 10000;

private:
    std::string reply(size_t link, Request request, const std::string& header, bool& silent, bool& succeeded)
        EXCLUDES(m_lock);
    static std::string headerOf(const Notification& notification);
    LoopbackSessionLayer* layerOf(size_t link) const EXCLUDES(m_lock);
    bool pushHeader(size_t link, const std::string& header) EXCLUDES(m_lock);

    LoopbackSessionServer& m_server;
    mutable FMutex m_lock;
    mutable std::condition_variable_any m_changed;
    std::map<size_t, LoopbackSessionLayer*> m_layers GUARDED_BY(m_lock);
    FGUID m_guid GUARDED_BY(m_lock);
    Script m_scripts[RequestKinds] GUARDED_BY(m_lock);
    int m_failed[RequestKinds] GUARDED_BY(m_lock) = {};
    std::map<std::wstring, std::wstring> m_registrations GUARDED_BY(m_lock);
    std::map<std::wstring, LoopbackStateTable> m_states GUARDED_BY(m_lock);
    std::vector<Received> m_requests GUARDED_BY(m_lock);
    std::vector<Notification> m_commandScript GUARDED_BY(m_lock);
    std::set<size_t> m_commandScriptSent GUARDED_BY(m_lock);  // links
    size_t m_requestCount GUARDED_BY(m_lock) = 0;
    FMutex m_listenerLock;  // before m_lock
    std::function<void(const Received&)> m_listener GUARDED_BY(m_listenerLock);
};

}  // namespace FSpace::Server
