// What any local account may write to the service's pipe: arbitrary bytes,
// cut into arbitrary reads over two connections, from root, from a stranger
// (uid 65534) or from a peer of unknown credentials, with the console user
// root or the stranger. Besides never crashing: every byte sent back is one
// whole RequestResult or Status element, and a stranger never reboots,
// pauses or sets the remote-access window, resumes only as the console
// user, and registers only its own process under its own account.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FSysInfoSession.h"
#include "RemoteBytes.h"
#include "service_fuzz.h"

using namespace ServiceFuzz;

namespace {

constexpr uid_t Stranger = 65534;
constexpr pid_t StrangerPid = 4321;

enum class Peer { Root, Stranger, Unknown };

struct Script {
    Peer peer = Peer::Root;
    bool strangerAtConsole = false;
};
Script g_script;

class FuzzPlatform : public ServiceTestPlatform {
public:
    bool peerCredentials(FComMessenger&, const wchar_t*, uid_t& uid, pid_t& pid) override
    {
        if (g_script.peer == Peer::Unknown) {
            return false;
        }
        uid = g_script.peer == Peer::Root ? 0 : Stranger;
        pid = g_script.peer == Peer::Root ? ::getpid() : StrangerPid;
        return true;
    }
    FRef<FSysInfoSession> consoleLoginSession() override
    {
        FRef<FSysInfoSession> session(new FSysInfoSession(L"4242", L"", L"", 0, true));
        session->addProperty(L"WTSUserName", g_script.strangerAtConsole ? L"nobody" : L"root");
        return session;
    }
    std::vector<FGStr<wchar_t>> loginSessionIds(const char*) override { return {FGStr<wchar_t>(L"4242")}; }
    bool pauseAllowed() override { return false; }
};

class FuzzHost : public ServiceTestContainer {
public:
    using ServiceTestContainer::ServiceTestContainer;
    unsigned int performSystemReboot(FService&) override
    {
        ++reboots;
        return 0;
    }
    int reboots = 0;
};

// Counts instead of starting the pause and loop threads.
class FuzzService : public KmoHostService {
public:
    using KmoHostService::KmoHostService;
    void pauseService() override { ++pauses; }
    void continueService(bool) override { ++continues; }
    void remoteAccessInfoReceived(bool enabled, const FTime& begin, const FTime& end) override
    {
        ++remoteAccess;
        KmoHostService::remoteAccessInfoReceived(enabled, begin, end);
    }
    int pauses = 0;
    int continues = 0;
    int remoteAccess = 0;
};

// Keeps what is sent.
class RecordingMessenger : public FComMessenger {
public:
    int open(const wchar_t*) override { return 0; }
    int close() override { return 0; }
    int beginReceive() override { return 0; }
    int endReceive() override { return 0; }
    bool isReceiving() override { return true; }
    int send(const wchar_t*, const unsigned char* data, long length, long& written) override
    {
        sent.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        written = length;
        return 0;
    }
    std::vector<std::string> sent;
};

bool wholeReply(const std::string& bytes)
{
    for (const char* tag : {"RequestResult", "Status"}) {
        const std::string open = std::string("<") + tag;
        const std::string close = std::string("</") + tag + ">";
        if (bytes.rfind(open, 0) == 0 && bytes.size() >= open.size() + close.size() &&
            bytes.compare(bytes.size() - close.size(), close.size(), close) == 0 &&
            bytes.find(close) == bytes.size() - close.size()) {
            return true;
        }
    }
    return false;
}

struct DispatchRig {
    DispatchRig()
    {
        check(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
        service = std::make_unique<FuzzService>(host, platform);
    }
    ServiceRoot root;
    FuzzPlatform platform;
    FuzzHost host{root};
    // One service for the whole run: what an input leaves (agents, records)
    // is what the next one meets, as on a daemon that runs for days.
    std::unique_ptr<FuzzService> service;
};

std::map<unsigned int, std::pair<std::string, unsigned long long>> agentTable(KmoHostService& service)
{
    std::map<unsigned int, std::pair<std::string, unsigned long long>> table;
    for (const auto& agent : service.agents()) {
        table[agent.key] = {narrowBytes(agent.value->m_user), agent.value->m_processId};
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 16384) {
        return 0;
    }
    LogSwitches::setGeneralLogDisabled(true);
    static DispatchRig* rig = new DispatchRig;
    FuzzService& service = *rig->service;
    g_script.peer = static_cast<Peer>(data[0] % 3);
    g_script.strangerAtConsole = (data[0] & 0x04) != 0;
    const uint8_t cuts = data[1];
    data += 2;
    size -= 2;

    const int reboots = rig->host.reboots;
    service.pauses = service.continues = service.remoteAccess = 0;
    const auto agentsBefore = agentTable(service);
    const long recordsBefore = service.subProcesses().getCount();
    RecordingMessenger messenger;
    // Reads of 1 to 256 bytes, alternating between two connections when the
    // seed's low bit says so.
    size_t at = 0;
    for (int turn = 0; at < size; ++turn) {
        const size_t length = std::min<size_t>(size - at, 1 + ((cuts * (turn + 7)) & 0xff));
        FComMessenger::DataReceivedArg message;
        message.sender = (cuts & 1) != 0 && (turn & 1) != 0 ? L"6" : L"5";
        message.data.assign(data + at, static_cast<long>(length));
        service.Msg_DataReceived(&messenger, message);
        at += length;
    }
    // Each input's connections end with it: their read errors drop what
    // their cutters hold.
    for (const wchar_t* connection : {L"5", L"6"}) {
        FComMessenger::DataReceivedArg none;
        none.sender = connection;
        service.Msg_DataReceived(&messenger, none);
        int code = FComMessenger::ErrorPeerClosed;
        service.Msg_Error(&messenger, code);
    }

    for (const std::string& reply : messenger.sent) {
        check(wholeReply(reply));
    }
    check(service.subProcesses().getCount() <= KmoHostService::MaxSubProcesses);
    if (g_script.peer != Peer::Root) {
        const bool console = g_script.peer == Peer::Stranger && g_script.strangerAtConsole;
        check(rig->host.reboots == reboots || console);
        check(service.pauses == 0);
        check(service.remoteAccess == 0);
        check(service.continues == 0 || console);
        // Whatever the stranger changed in the registry is its own agent.
        for (const auto& entry : agentTable(service)) {
            const auto before = agentsBefore.find(entry.first);
            if (before == agentsBefore.end() || before->second != entry.second) {
                check(g_script.peer == Peer::Stranger);
                check(entry.second.first == "nobody");
                check(entry.second.second == static_cast<unsigned long long>(StrangerPid));
            }
        }
        // No process of the stranger's runs, so none is recorded.
        check(service.subProcesses().getCount() <= recordsBefore);
    }
    ::unlink(KmoHostService::relaunchRecordPath().c_str());
    return 0;
}
