// What any local account may write to the service's pipe: arbitrary bytes,
// cut into arbitrary reads over two connections, from root, from a stranger
// (uid 65534) or from a peer of unknown credentials, with the console user
// root or the stranger. Besides never crashing: every byte sent back is one
// whole RequestResult or Status element, and a stranger never reboots,
// pauses or sets the remote-access window, resumes only as the console
// user, and registers only its own process under its own account.

#include <cstddef>
#include <cstdint>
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
    ServiceRoot root;
    FuzzPlatform platform;
    FuzzHost host{root};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 16384) {
        return 0;
    }
    LogSwitches::setGeneralLogDisabled(true);
    static DispatchRig* rig = new DispatchRig;
    static bool written =
        rig->root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>"));
    check(written);
    g_script.peer = static_cast<Peer>(data[0] % 3);
    g_script.strangerAtConsole = (data[0] & 0x04) != 0;
    const uint8_t cuts = data[1];
    data += 2;
    size -= 2;
    {
        const int rebootsBefore = rig->host.reboots;
        FuzzService service(rig->host, rig->platform);
        RecordingMessenger messenger;
        // Reads of 1 to 256 bytes, alternating between two connections when
        // the seed's low bit says so.
        size_t at = 0;
        for (int turn = 0; at < size; ++turn) {
            const size_t length = std::min<size_t>(size - at, 1 + ((cuts * (turn + 7)) & 0xff));
            FComMessenger::DataReceivedArg message;
            message.sender = (cuts & 1) != 0 && (turn & 1) != 0 ? L"6" : L"5";
            message.data.assign(data + at, static_cast<long>(length));
            service.Msg_DataReceived(&messenger, message);
            at += length;
        }
        for (const std::string& reply : messenger.sent) {
            check(wholeReply(reply));
        }
        if (g_script.peer != Peer::Root) {
            check(rig->host.reboots == rebootsBefore || (g_script.peer == Peer::Stranger && g_script.strangerAtConsole));
            check(service.pauses == 0);
            check(service.remoteAccess == 0);
            check(service.continues == 0 || (g_script.peer == Peer::Stranger && g_script.strangerAtConsole));
            for (const auto& agent : service.agents()) {
                check(g_script.peer == Peer::Stranger);
                check(narrowBytes(agent.value->m_user) == "nobody");
                check(agent.value->m_processId == static_cast<unsigned long long>(StrangerPid));
            }
            check(service.subProcesses().isEmpty());
        }
    }
    ::unlink(KmoHostService::relaunchRecordPath().c_str());
    FTransferLog::useLogBook(FRef<FLogBook>());
    for (const std::string& name : ServiceRoot::filesStartingWith(rig->root.logFolder(), "KmoRS")) {
        ::unlink((rig->root.logFolder() + name).c_str());
    }
    return 0;
}
