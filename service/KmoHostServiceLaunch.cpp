// The processes the service knows of in login sessions, and the client
// start it asks a session's agent for.

#include <unistd.h>

#include <string>

#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "KRSCtrl.h"
#include "KmoHostService.h"
#include "KmoProcessController.h"
#include "RemoteBytes.h"

namespace FSpace {

FList<FRef<SubProcess>> KmoHostService::getRunningSubprocesses()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    FList<FRef<SubProcess>> running;
    for (const FRef<SubProcess>& process : m_listSubProcesses) {
        const uint32_t pid = process->m_info.processId();
        // 0 would ask about the service itself.
        if (pid != 0 && pid <= static_cast<uint64_t>(KmoMaxProcessId()) && ::getsid(static_cast<pid_t>(pid)) != -1) {
            running.add(process);
        }
    }
    m_listSubProcesses = running;
    return running;
}

bool KmoHostService::agentStillAt(FComMessenger& pipe, const FGStr<wchar_t>& address)
{
    unsigned long long agentPid = 0;
    bool found = false;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        for (const auto& entry : m_mapAgents) {
            if (entry.value->m_address == address) {
                agentPid = entry.value->m_processId;
                found = true;
                break;
            }
        }
    }
    uid_t uid = 0;
    pid_t pid = 0;
    return found && m_platform.peerCredentials(pipe, address.c_str(), uid, pid) &&
           static_cast<unsigned long long>(pid) == agentPid;
}

int KmoHostService::launchKalmoClient(const wchar_t* parameters, unsigned int sessionId, const wchar_t*)
{
    // An absolute client lies under the root prefix, where the agent looks
    // for it too.
    FGStr<wchar_t> program = m_strClientPath;
    if (program.c_str() != nullptr && program.c_str()[0] == L'/') {
        program = widenBytes(FSysRoot::path(narrowBytes(program).c_str()).c_str());
    }
    const std::string executable = narrowBytes(KmoProcessController::GetExecutablePath(program.c_str()));
    std::wstring arguments = parameters != nullptr ? parameters : L"";
    if (m_bClientTransferLogOn) {
        arguments.append(L" /transferlog:\"");
        arguments.append(m_strLogFolder.c_str() != nullptr ? m_strLogFolder.c_str() : L"");
        arguments.push_back(L'"');
    }
    const std::string argumentBytes = narrowBytes(arguments.c_str());
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_Command, KRSCtrl::Cmd_ExecuteProcess);
    attributes.add(KRSCtrl::Attr_Executable, executable.c_str());
    attributes.add(KRSCtrl::Attr_Parameters, argumentBytes.c_str());
    FMStr<char> element;
    KRSWriteOpenClose(element, KRSCtrl::Tag_ServiceCommand, attributes);

    unsigned int session = sessionId;
    FGStr<wchar_t> user;
    if (sessionId == 0xFFFFFFFFu) {
        const FRef<FSysInfoSession> console = m_platform.consoleLoginSession();
        if (console) {
            const std::string id = narrowBytes(console->Id());
            session = KRSReadNumber(id.data(), static_cast<long>(id.size()));
            user = console->getProperty(L"WTSUserName");
        }
    }
    const FGStr<wchar_t> address = findAgentMessageAddress(session, user.c_str());
    // Without an agent nothing is sent: writing to every connection would
    // have each agent of each user start the client.
    int result = FComMessenger::ErrorNoConnection;
    const FRef<FComMessengerPipe> pipe = messenger();
    if (!address.isEmpty() && pipe && agentStillAt(*pipe, address)) {
        long written = 0;
        result = pipe->send(address.c_str(), reinterpret_cast<const unsigned char*>(element.c_str()), element.length(),
                            written);
    }
    const FGStr<char> text(element.c_str());
    FLogRecord record;
    record << "forwarding launchKalmoClient request " << address << (result == 0 ? "succeded" : "failed") << text;
    addUserLogRecord(record);
    return result;
}

}  // namespace FSpace
