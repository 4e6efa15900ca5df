/*
 * Recognises commands by their text, turns them into events, and sends the requests and answers
 * that belong to them. Session subscribes the dispatcher to a session's command service; from then
 * on CommandSvc_CommandReceived compares an incoming text with the constants below and raises an
 * event, answers directly, or does both. An answer carries the number of the command it replies
 * to, which is how an auto-logon answer finds its pending query. Senders copy the service
 * reference under m_lock and send after releasing it, so a concurrent Session call can swap the
 * members meanwhile.
 */
#include "RemoteTools.h"

#include <cwchar>

#include "FEncStruct.h"
#include "PlatElevation.h"

namespace FSpace {

namespace {

// The first five texts are compared whole, so another spacing or quoting is not recognised. The
// three tags at the end are compared as prefixes, because the fields of a record follow them.
const wchar_t RebootText[] = L"<Reboot />";
const wchar_t CanAutoLogonText[] = L"<CanAutoLogon />";
const wchar_t AutoLogonYesText[] = L"<CanAutoLogonResponse value=\"true\" />";
const wchar_t AutoLogonNoText[] = L"<CanAutoLogonResponse value=\"false\" />";
const wchar_t GetElevationInformationText[] = L"<GetElevationInformation/>";
const wchar_t ElevationInformationTag[] = L"<ElevationInformation>";
// The closing bracket keeps this prefix from matching <ElevateFailed>, so the order of the two
// tests in the dispatcher does not matter.
const wchar_t ElevateTag[] = L"<Elevate>";
const wchar_t ElevateFailedTag[] = L"<ElevateFailed>";

template <size_t N>
bool isExactly(const FMStr<wchar_t>& text, const wchar_t (&literal)[N])
{
    // N counts the terminating zero: <Reboot /> has 10 characters and N is 11. The length is
    // tested first, so the comparison never reads beyond a shorter text.
    return text.length() == static_cast<long>(N - 1) && std::wmemcmp(text.c_str(), literal, N - 1) == 0;
}

template <size_t N>
bool beginsWith(const FMStr<wchar_t>& text, const wchar_t (&literal)[N])
{
    return text.length() >= static_cast<long>(N - 1) && std::wmemcmp(text.c_str(), literal, N - 1) == 0;
}

// Overwrites the characters before the assignment, since afterwards the text no longer leads to
// them.
void wipe(FGStr<wchar_t>& text)
{
    Platform::wipeChars(text.str(), static_cast<size_t>(text.length()));
    text = FGStr<wchar_t>();
}

}  // namespace

RemoteTools::RemoteTools() = default;

RemoteTools::~RemoteTools()
{
    // No command reaches this object once the subscription is gone.
    std::lock_guard<std::mutex> attach(m_attachLock);
    FReference<FComSessionCommand> held = service();
    if (held) {
        unsubscribe(*held);
    }
}

// Returns a counted reference, so the service outlives the caller's send or unsubscribe even if
// Session replaces the member in between.
FReference<FComSessionCommand> RemoteTools::service() const
{
    Guard guard(m_lock);
    return m_refService;
}

void RemoteTools::unsubscribe(FComSessionCommand& service)
{
    // The delegate built here is a new object, so the event has to find the subscribed one by its
    // target and method; both must stay the same as in Session.
    service.CommandReceived.remove(new FComSessionCommand::CommandReceivedDelegate<RemoteTools>(
        this, &RemoteTools::CommandSvc_CommandReceived));
}

// A null session only detaches. The old references move into locals, so they are released after
// m_lock is free.
void RemoteTools::Session(FReference<FComSession> session)
{
    std::lock_guard<std::mutex> attach(m_attachLock);
    FReference<FComSessionCommand> oldService;
    FReference<FComSession> oldSession;
    {
        Guard guard(m_lock);
        oldService = std::move(m_refService);
        oldSession = std::move(m_refSession);
        m_refService = nullptr;
        m_refSession = nullptr;
    }
    // Outside m_lock: removing waits for a delivery in progress, which takes it.
    if (oldService) {
        unsubscribe(*oldService);
    }
    if (!session) {
        return;
    }
    FReference<FComSessionService> found = session->getService(FComSessionCommand::Guid);
    if (!found) {
        FReference<FComSessionCommand> created(new FComSessionCommand());
        session->attachService(created);
        created->start();
        // Looked up again, so that the subscription goes to the service the session hands out from
        // now on.
        found = session->getService(FComSessionCommand::Guid);
    }
    auto* command = dynamic_cast<FComSessionCommand*>(found.get());
    if (command == nullptr) {
        return;
    }
    {
        // The references are set before subscribing: a command may arrive as soon as the delegate
        // is added, and sendElevationResponse drops its answer while m_refService is null.
        Guard guard(m_lock);
        m_refSession = session;
        m_refService = FReference<FComSessionCommand>(command);
    }
    command->CommandReceived.add(new FComSessionCommand::CommandReceivedDelegate<RemoteTools>(
        this, &RemoteTools::CommandSvc_CommandReceived));
}

// Maps -4 to 2 and -2 to 1; any other code, 0 included, gives 3.
int RemoteTools::ReasonOf(int errorCode)
{
    switch (errorCode) {
    case -4:
        return 2;
    case -2:
        return 1;
    default:
        return 3;
    }
}

// A result above 0 is the number of the sent command. The reference is 0 for a new request and the
// received command's iNumber for an answer.
int RemoteTools::send(FComSessionCommand& service, int client, const wchar_t* text, int reference)
{
    return service.sendCommand(client, text, 0, reference);
}

// Wipes the serialised text over its whole capacity, not just its length, whatever the record
// holds.
int RemoteTools::sendRecord(FComSessionCommand& service, int client, const TFStructuralBase<char>& record,
                            int reference)
{
    FMStr<wchar_t> text;
    FEncXmlTools<wchar_t>::serializeStructure(record, text, false);
    const int id = send(service, client, text.c_str(), reference);
    // The text of an elevation request holds credentials.
    Platform::wipeChars(text.buffer(), static_cast<size_t>(text.capacity()));
    return id;
}

void RemoteTools::CommandSvc_CommandReceived(FComSessionCommand* service,
                                             FComSessionCommand::CommandReceivedArg& arg)
{
    if (service == nullptr || !arg.command || arg.command->strText.isEmpty()) {
        return;
    }
    const FComSessionCommand::Command& command = *arg.command;
    const FMStr<wchar_t>& text = command.strText;
    const int client = arg.client;

    if (isExactly(text, RebootText)) {
        RebootRequestArg request;
        request.client = client;
        RebootRequest.raise(this, request);
    } else if (isExactly(text, CanAutoLogonText)) {
        // Answered with false at once; no handler is asked.
        send(*service, client, AutoLogonNoText, command.iNumber);
    } else if (isExactly(text, AutoLogonYesText) || isExactly(text, AutoLogonNoText)) {
        bool matched = false;
        {
            std::lock_guard<std::mutex> queries(m_queryLock);
            Guard guard(m_lock);
            for (long i = 0; i < m_lstPending.getCount(); ++i) {
                // Only the first pending entry of this client is compared, and the loop ends there
                // either way. With (5, 10) and then (5, 11) pending, an answer from client 5
                // naming 10 removes the first entry; one naming 11 while 10 is still pending
                // raises nothing.
                if (m_lstPending[i].key == client) {
                    if (m_lstPending[i].value == command.iSecondValue) {
                        m_lstPending.il_removeAt(i);
                        matched = true;
                    }
                    break;
                }
            }
        }
        // Raised after both locks are released: a handler may call queryAutoLogon, which takes
        // m_queryLock, and a std::mutex cannot be taken twice by one thread.
        if (matched) {
            CanAutologonArg answer;
            answer.client = client;
            answer.answer = isExactly(text, AutoLogonYesText);
            CanAutologon.raise(this, answer);
        }
    } else if (isExactly(text, GetElevationInformationText)) {
        // Starts from the platform's own answer: a RemoteTools without a
        // handler must not contradict the one that has it.
        GetElevationInfoArg query;
        query.alreadyElevated = Platform::elevationIsAlreadyElevated();
        GetElevationInfo.raise(this, query);
        ElevationInformation answer;
        answer.bIsUACEnabled.Value() = ClientMarker;
        answer.bIsAlreadyElevated.Value() = query.alreadyElevated;
        answer.bCanElevateWithoutCredentials.Value() = false;
        sendRecord(*service, client, answer, command.iNumber);
    } else if (beginsWith(text, ElevationInformationTag)) {
        ElevationInformation record;
        FEncXmlTools<wchar_t>::deserializeStructure(record, text.c_str());
        ElevateInformationReceivedArg received;
        received.client = client;
        received.bIsUACEnabled = record.bIsUACEnabled.Value();
        received.bIsAlreadyElevated = record.bIsAlreadyElevated.Value();
        received.bCanElevateWithoutCredentials = record.bCanElevateWithoutCredentials.Value();
        ElevateInformationReceived.raise(this, received);
    } else if (beginsWith(text, ElevateTag)) {
        onElevate(*service, command, client);
    } else if (beginsWith(text, ElevateFailedTag)) {
        // The struct keyword is needed because the event member ElevateFailed hides the type of
        // the same name.
        struct ElevateFailed record;
        FEncXmlTools<wchar_t>::deserializeStructure(record, text.c_str());
        ElevateFailedArg failed;
        failed.iErrorCode = record.iErrorCode.Value();
        failed.reason = ReasonOf(failed.iErrorCode);
        ElevateFailed.raise(this, failed);
    }
}

// The record's credentials are wiped before the handlers run and the request's copies right after,
// even when the answer is deferred. With no handler the result stays -1, so a failure report goes
// back and the requester's ReasonOf turns it into 3.
void RemoteTools::onElevate(FComSessionCommand&, const FComSessionCommand::Command& command, int client)
{
    Elevate record;
    FEncXmlTools<wchar_t>::deserializeStructure(record, command.strText.c_str());
    ElevateRequestArg request;
    request.user = record.wstrUsername.Value();
    request.password = record.wstrPass.Value();
    wipe(record.wstrUsername.Value());
    wipe(record.wstrPass.Value());
    // Fails unless a handler reports success: a request nobody handled
    // must not be answered as granted.
    request.result = -1;
    request.client = client;
    request.requestId = command.iNumber;
    ElevateRequest.raise(this, request);
    wipe(request.user);
    wipe(request.password);
    // A deferring handler has to keep client and requestId, since sendElevationResponse needs both
    // to address the later answer.
    if (request.result != ElevationDeferred) {
        sendElevationResponse(client, request.result, request.requestId);
    }
}

void RemoteTools::sendElevationResponse(int client, int errorCode, int requestId)
{
    FReference<FComSessionCommand> held;
    FReference<FComSession> session;
    {
        // Both references are copied under one lock, so they come from the same Session call.
        Guard guard(m_lock);
        held = m_refService;
        session = m_refSession;
    }
    if (!held) {
        return;
    }
    if (errorCode != 0) {
        struct ElevateFailed failed;
        failed.iErrorCode.Value() = errorCode;
        sendRecord(*held, client, failed, requestId);
        return;
    }
    // A grant has no text of its own. It travels as elevation information with bIsAlreadyElevated
    // set, so the requester hears of it through ElevateInformationReceived.
    ElevationInformation answer;
    answer.bIsUACEnabled.Value() = ClientMarker;
    answer.bIsAlreadyElevated.Value() = true;
    answer.bCanElevateWithoutCredentials.Value() = false;
    sendRecord(*held, client, answer, requestId);
    if (session) {
        session->FComSessionLogManager::log(FComSessionLogManager::ServiceDesktopSharing, session->ClientId(),
                     FGStr<wchar_t>(L"LOG_FILE_ACCESSING_ACCEPTED"), FComSessionLogManager::LogEntryOptionFlags(0),
                     FList<FGStr<wchar_t>>());
    }
}

bool RemoteTools::rebootClient(int client)
{
    FReference<FComSessionCommand> held = service();
    return held && send(*held, client, RebootText, 0) > 0;
}

bool RemoteTools::getElevationInformation(int client)
{
    FReference<FComSessionCommand> held = service();
    if (!held) {
        return false;
    }
    // The send result is not looked at; the state itself arrives later through
    // ElevateInformationReceived.
    send(*held, client, GetElevationInformationText, 0);
    return true;
}

bool RemoteTools::performElevation(int client, const wchar_t* user, const wchar_t* password)
{
    FReference<FComSessionCommand> held;
    FReference<FComSession> session;
    {
        Guard guard(m_lock);
        held = m_refService;
        session = m_refSession;
    }
    // Without client-to-client encryption the password would cross the
    // server as clear text.
    if (!held || !session || !session->UseClient2ClientEncryption() || !session->EncryptingStream() ||
        !session->DecryptingStream()) {
        return false;
    }
    Elevate record;
    // A null user or password is sent as an empty text.
    record.wstrUsername.Value() = user != nullptr ? user : L"";
    record.wstrPass.Value() = password != nullptr ? password : L"";
    sendRecord(*held, client, record, 0);
    // sendRecord wipes only its serialised text, so the record's own copies are cleared here; the
    // caller's strings stay untouched.
    wipe(record.wstrUsername.Value());
    wipe(record.wstrPass.Value());
    return true;
}

bool RemoteTools::queryAutoLogon(int client)
{
    FReference<FComSessionCommand> held = service();
    if (!held) {
        return false;
    }
    // Held across the send, so that an answer cannot overtake the record
    // of its query.
    std::lock_guard<std::mutex> queries(m_queryLock);
    const int id = send(*held, client, CanAutoLogonText, 0);
    // A command the service did not take has no number an answer could name, so nothing is
    // recorded.
    if (id <= 0) {
        return false;
    }
    // Taken while m_queryLock is still held, in the same order as in the dispatcher; the reverse
    // order could deadlock.
    Guard guard(m_lock);
    m_lstPending.add(FPair<int, int>(client, id));
    return true;
}

}  // namespace FSpace
