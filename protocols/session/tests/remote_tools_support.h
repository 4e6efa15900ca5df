/*
 * Turns what a session sent and what RemoteTools raised into plain values that tests can compare.
 * sentCommands reads the packager's sent data back into SentCommand records, while ToolsRecorder
 * and KeyLogger write each event or log entry as one line of text. PlatformToolsHandlers sits on
 * the answering side instead: it fills in event arguments from the platform layer and notes the
 * outcome of restarts. The recorder and the handlers subscribe in their constructors and
 * unsubscribe in their destructors, so both must end before the RemoteTools they were given.
 */
#pragma once

// Remote tools against a scripted session: the commands it sent, decoded,
// a recorder of every event, and handlers wired to the platform layer the
// way the session bridge wires them.

#include <mutex>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FComSessionLogger.h"
#include "PlatElevation.h"
#include "PlatReboot.h"
#include "RemoteTools.h"
#include "channel_support.h"
#include "chat_command_support.h"

namespace FSpace::Testing {

// One sent command taken apart: target comes from the sent data itself, while number, reference
// and value come from the 16-byte header in front of the text. An answer carries in reference the
// number of the command it answers.
struct SentCommand {
    int target = 0;
    int number = 0;
    int reference = 0;
    int value = 0;
    std::string text;
};

// Builds the value from the highest byte down, so 1F 00 00 00 gives 31 and FF FF FF FF gives -1.
// The caller must make sure that four bytes exist from that offset on.
inline int32_t readLe32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
        // gathered.
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    }
    return static_cast<int32_t>(v);
}

// The command records the session sent on the command channel, in order.
inline std::vector<SentCommand> sentCommands(const FComScriptedPackager& packager)
{
    std::vector<SentCommand> out;
    for (const SentData& data : sentData(packager)) {
        // Skipping content shorter than the header keeps the offsets below in range; a record of
        // exactly 16 bytes gives an empty text.
        if (data.channel != FComSessionCommand::Channel || data.content.size() < 16) {
            continue;
        }
        out.push_back({data.target, readLe32(data.content, 4), readLe32(data.content, 8), readLe32(data.content, 12),
                       data.content.substr(16)});
    }
    return out;
}

// Every event of one RemoteTools, as text lines.
class ToolsRecorder {
public:
    // Subscribes to four events. ElevateRequest and GetElevationInfo are left alone, so a recorder
    // does not change how those requests are answered.
    explicit ToolsRecorder(RemoteTools& tools) : m_tools(tools)
    {
        tools.CanAutologon.add(new FEventDelegate<ToolsRecorder, RemoteTools, RemoteTools::CanAutologonArg>(
            this, &ToolsRecorder::onAutologon));
        tools.RebootRequest.add(new RemoteTools::RebootRequestDelegate<ToolsRecorder>(this, &ToolsRecorder::onReboot));
        tools.ElevateInformationReceived.add(
            new RemoteTools::ElevateInformationReceivedDelegate<ToolsRecorder>(this, &ToolsRecorder::onInformation));
        tools.ElevateFailed.add(new RemoteTools::ElevateFailedDelegate<ToolsRecorder>(this, &ToolsRecorder::onFailed));
    }
    // Each removal passes a newly built delegate for the same object and method, not the pointer
    // that was added, so these must name the same methods as the constructor.
    ~ToolsRecorder()
    {
        m_tools.CanAutologon.remove(new FEventDelegate<ToolsRecorder, RemoteTools, RemoteTools::CanAutologonArg>(
            this, &ToolsRecorder::onAutologon));
        m_tools.RebootRequest.remove(
            new RemoteTools::RebootRequestDelegate<ToolsRecorder>(this, &ToolsRecorder::onReboot));
        m_tools.ElevateInformationReceived.remove(
            new RemoteTools::ElevateInformationReceivedDelegate<ToolsRecorder>(this, &ToolsRecorder::onInformation));
        m_tools.ElevateFailed.remove(
            new RemoteTools::ElevateFailedDelegate<ToolsRecorder>(this, &ToolsRecorder::onFailed));
    }
    // The delegates hold this object's address; a copy would hear nothing and still unsubscribe in
    // its destructor.
    ToolsRecorder(const ToolsRecorder&) = delete;
    ToolsRecorder& operator=(const ToolsRecorder&) = delete;

    Heard<std::string> events;

private:
    void onAutologon(RemoteTools*, RemoteTools::CanAutologonArg& arg)
    {
        events.add("CanAutologon " + std::to_string(arg.client) + (arg.answer ? " true" : " false"));
    }
    void onReboot(RemoteTools*, RemoteTools::RebootRequestArg& arg)
    {
        events.add("RebootRequest " + std::to_string(arg.client));
    }
    void onInformation(RemoteTools*, RemoteTools::ElevateInformationReceivedArg& arg)
    {
        events.add("ElevateInformationReceived " + std::to_string(arg.client) + " " +
                   std::to_string(arg.bIsUACEnabled) + (arg.bIsAlreadyElevated ? " true" : " false") +
                   (arg.bCanElevateWithoutCredentials ? " true" : " false"));
    }
    void onFailed(RemoteTools*, RemoteTools::ElevateFailedArg& arg)
    {
        // The reason comes before the code and the client is left out, as in "ElevateFailed 1 -2".
        events.add("ElevateFailed " + std::to_string(arg.reason) + " " + std::to_string(arg.iErrorCode));
    }

    RemoteTools& m_tools;
};

// The bridge's handlers over the platform layer: elevation through
// PlatElevation, restarts through PlatReboot (the sender's master flag is
// looked up in the session). Each refusal of a restart is counted and logged.
class PlatformToolsHandlers {
public:
    // The bridge gives restarts to one RemoteTools of a session and the
    // elevation exchange to another; both kinds by default.
    enum Kinds { Restart = 1, Elevation = 2, Both = 3 };
    PlatformToolsHandlers(RemoteTools& tools, FReference<FComSession> session, Kinds kinds = Both)
        : m_tools(tools), m_session(session)
    {
        // The kinds are bits: Both is 3 and passes this test and the one for Restart, while
        // Restart alone is 1 and leaves elevation without these handlers.
        if (kinds & Elevation) {
            tools.ElevateRequest.add(new RemoteTools::ElevateRequestDelegate<PlatformToolsHandlers>(
                this, &PlatformToolsHandlers::onElevate));
            tools.GetElevationInfo.add(
                new RemoteTools::ElevationInfoDelegate<PlatformToolsHandlers>(this, &PlatformToolsHandlers::onInfo));
        }
        if (kinds & Restart) {
            tools.RebootRequest.add(new RemoteTools::RebootRequestDelegate<PlatformToolsHandlers>(
                this, &PlatformToolsHandlers::onReboot));
        }
    }
    // The kinds are not kept, so all three delegates are removed whichever were added; after
    // Restart alone the first two removals match nothing.
    ~PlatformToolsHandlers()
    {
        m_tools.ElevateRequest.remove(
            new RemoteTools::ElevateRequestDelegate<PlatformToolsHandlers>(this, &PlatformToolsHandlers::onElevate));
        m_tools.GetElevationInfo.remove(
            new RemoteTools::ElevationInfoDelegate<PlatformToolsHandlers>(this, &PlatformToolsHandlers::onInfo));
        m_tools.RebootRequest.remove(
            new RemoteTools::RebootRequestDelegate<PlatformToolsHandlers>(this, &PlatformToolsHandlers::onReboot));
    }
    PlatformToolsHandlers(const PlatformToolsHandlers&) = delete;
    PlatformToolsHandlers& operator=(const PlatformToolsHandlers&) = delete;

    Heard<std::string> outcomes;

private:
    void onElevate(RemoteTools*, RemoteTools::ElevateRequestArg& arg)
    {
        // The helper's return value becomes the answer: 0 is reported to the client as granted, -1
        // as a failure with that code.
        arg.result = Platform::elevationInstallHelper(arg.user.str(), arg.password.str());
    }
    void onInfo(RemoteTools*, RemoteTools::GetElevationInfoArg& arg)
    {
        arg.alreadyElevated = Platform::elevationIsAlreadyElevated();
    }
    void onReboot(RemoteTools*, RemoteTools::RebootRequestArg& arg)
    {
        // The master flag comes from the session's own entry for the sender, not from the request.
        // A client the session does not know gives an empty reference and counts as not master.
        FRef<FComSession::Client> sender = m_session->getClient(arg.client);
        const bool master = sender && sender->hasPermission(FComSession::PermissionMaster);
        std::string error;
        switch (Platform::requestReboot({arg.client, master}, &error)) {
        case Platform::RebootOutcome::Refused:
            CNSLog("Remote tools: the restart requested by client %d was refused", arg.client);
            outcomes.add("refused " + std::to_string(arg.client));
            break;
        case Platform::RebootOutcome::Requested:
            outcomes.add("requested " + std::to_string(arg.client));
            break;
        case Platform::RebootOutcome::Failed:
            outcomes.add("failed " + std::to_string(arg.client) + " " + error);
            break;
        }
    }

    RemoteTools& m_tools;
    FReference<FComSession> m_session;
};

// The session log entries the session hands to its loggers.
class KeyLogger : public FComSessionLogger {
public:
    // Keeps the service id, the target client, the key and the number of parameters, as in "4 1
    // LOG_FILE_ACCESSING_ACCEPTED 0"; the parameter values themselves are dropped.
    void writeLogEntry(int32_t serviceId, int, int targetClientId, FGStr<wchar_t> messageKey, uint32_t,
                       FGStr<wchar_t>, FGStr<wchar_t>, FList<FGStr<wchar_t>> parameters, bool) override
    {
        entries.add(std::to_string(serviceId) + " " + std::to_string(targetClientId) + " " +
                    narrowOf(messageKey.c_str()) + " " +
                    std::to_string(parameters.getCount()));
    }
    Heard<std::string> entries;
};

}  // namespace FSpace::Testing
