// The message path of the session: building, framing and sending messages,
// taking received packages from the packager, and the dispatcher's frame.

#include <exception>
#include <string>

#include "FComHeaderScrub.h"
#include "FComSession.h"
#include "FComSessionRecordSend.h"
#include "FComStructs.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

// The dispatch chain: every name the server may send, in the order they are
// compared. Exact comparisons, letter case included.
constexpr const char* const DispatchChain[] = {
    "SessionOpenReply",
    "SessionConnectGUIDToIDReply",
    "XMLRPCGrantAccessPending",
    "LogEntry",
    "SessionRecordingState",
    "SessionMessage",
    "SessionVersionInfoReply",
    "SessionConnectReply",
    "ClientRequestingJoin",
    "SessionDisconnectReply",
    "SessionCloseReply",
    "ClientUpdateNotification",
    "ClientLeftNotification",
    "SessionInfo",
    "SessionBufferInfo",
    "SessionData",
    "SessionSendDataReply",
    "SessionNotification",
    "SessionSlotData",
    "SessionUpdateSlotReply",
    "SessionSetPasswordReply",
    "Reservation",
    "JoinReservationInfo",
    "Redirect",
    "SessionClearSlotNotification",
    "SessionSetUsernameReply",
    "SessionLockReply",
    "SessionDisconnectClientReply",
    "SessionSetMasterReply",
    "SessionLoadSettingReply",
    "SessionSaveSettingReply",
    "SessionNoop",
    "EchoReply",
    "LoginUserReply",
    "ChangePasswordReply",
    "GetMyAgentUsersReply",
    "GetUsersReply",
    "GetUsersChunk",
    "SaveUserReply",
    "SaveUserBulkReply",
    "User",
    "Group",
    "Role",
    "DeleteUserReply",
    "SaveGroupReply",
    "DeleteGroupReply",
    "SaveRoleReply",
    "DeleteRoleReply",
    "UserManagerSaveSettingsReply",
    "UserManagerSettings",
    "ServiceAdminGetServersReply",
    "ServiceAdminGetCountReply",
    "ServiceAdminCreateFolderReply",
    "ServiceAdminSaveServiceReply",
    "ServiceAdminAddOrDeleteFavoriteReply",
    "ServiceAdminSaveFolderReply",
    "ServiceAdminDeleteServiceOrFolderReply",
    "ServiceAdminService",
    "ServiceAdminFolder",
    "ServiceConnectReply",
    "ServiceAdminPerformWOLReply",
    "CapabilityHandshakeReply",
    "RPCSetPresentator",
    "RPCSetController",
};
constexpr long DispatchChainLength = static_cast<long>(sizeof(DispatchChain) / sizeof(DispatchChain[0]));
// Adding or removing a name stops the build until the number here is changed too, so a change to
// the chain cannot slip in unnoticed.
static_assert(DispatchChainLength == 64, "the chain has 64 names");

// Gives the place of the first equal name, or -1 for a name not in the chain. Callers must test
// for -1 before they use the result as an index.
long chainIndexOf(const FEncXmlFragment<char>& name)
{
    for (long i = 0; i < DispatchChainLength; ++i) {
        if (name == DispatchChain[i]) {
            return i;
        }
    }
    return -1;
}

// Branches are chosen by name and not by number, so the chain can be reordered without touching
// them. The range test comes first, so -1 gives false instead of a read outside the array.
bool isName(long index, const char* name)
{
    return index >= 0 && index < DispatchChainLength && std::string(DispatchChain[index]) == name;
}

// The narrow header a wide record text becomes: the low byte of each
// character, ending at the first zero byte.
std::string narrowHeader(const FMStr<wchar_t>& header)
{
    std::string out;
    const wchar_t* text = header.c_str();
    const long length = header.length();
    out.reserve(static_cast<size_t>(length > 0 ? length : 0));
    for (long i = 0; i < length; ++i) {
        // Example: 0x0141 becomes 0x41, the letter A, while 0x0100 becomes zero and ends the
        // header there, even if more text follows.
        const char byte = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFF));
        if (byte == 0) {
            break;
        }
        out.push_back(byte);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending

int FComSession::sendMessage(FComMessage& message)
{
    // The other overloads end here, so the hooks, the logging and the encoding are the same for
    // all messages. The result is the packager's own; callers such as join and setPassword take a
    // value above zero as sent.
    onMessageSending();
    message.Direction(FComMessage::DirectionOutgoing);
    {
        // The header may carry passwords, so its scrubbed form is what goes to the log. The inner
        // block lets both temporary buffers go before the message is encoded and sent.
        const TFBinary<unsigned char> header = message.Header();
        const FMStr<char> shown =
            FComScrubHeader(reinterpret_cast<const char*>(header.Data()), static_cast<long>(header.Size()));
        logSession("Sending message: ", shown.c_str());
    }
    m_oMessageEncoder.encode(message);
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    const int result = m_refPackager->sendPackage(frame->Data(), static_cast<long>(frame->Size()), message.PackageId());
    onMessageSent(result);
    return result;
}

int FComSession::sendMessage(FMStr<wchar_t>& header, const void* content, unsigned int length)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(narrowHeader(header).c_str());
    // A null pointer or a length of zero sends the header alone; the header-only overload relies
    // on this.
    if (content != nullptr && length > 0) {
        message.Content(content, static_cast<long>(length));
    }
    return sendMessage(message);
}

int FComSession::sendMessage(FMStr<wchar_t>& header, TFBinary<unsigned char>& content)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(narrowHeader(header).c_str());
    const long size = static_cast<long>(content.Size());
    if (size > 0) {
        // Owned bytes move over; a view of someone else's bytes is copied
        // (taking it over would free memory we do not own).
        message.importContent(content.takeData(), size);
    }
    // The caller's buffer ends up empty whether or not the send succeeds, so a caller that wants
    // to try again must keep its own bytes.
    content.clear();
    return sendMessage(message);
}

int FComSession::sendMessage(FMStr<wchar_t>& header, Fifo& content)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(narrowHeader(header).c_str());
    long count = 0;
    // takeAll hands over an array that now belongs to this method. importContent takes it on; in
    // the other case it is deleted here, and delete[] on null does nothing.
    unsigned char* bytes = content.takeAll(count);
    if (bytes != nullptr && count > 0) {
        message.importContent(bytes, count);
    } else {
        delete[] bytes;
    }
    return sendMessage(message);
}

int FComSession::sendMessage(FMStr<wchar_t>& header)
{
    return sendMessage(header, nullptr, 0u);
}

bool FComSession::sendSessionOpenDelay()
{
    // Read once into a local, so both comparisons look at the same state even if another thread
    // changes it meanwhile.
    const StateType state = State();
    if (state != StateOffline && state != StateJoining) {
        return false;
    }
    Structs::SessionOpenDelay record;
    record.iSessionId = SessionId().iSessionId;
    return sendRecord(*this, record);
}

bool FComSession::sendNoop()
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SessionNoop record;
    {
        // The three numbers are read under one lock, so they belong to the same session. The lock
        // is free again before the record is sent.
        Guard guard(*this);
        record.base.Value().iSession = m_iSessionId;
        record.base.Value().iSessionKey = m_iSessionKey;
        record.base.Value().iClientId = m_iClientId;
    }
    return sendRecord(*this, record);
}

// Needs no session: the state is not tested and the record carries no session id, key or client
// id, unlike the one sendNoop builds.
bool FComSession::sendNoSessionNoop()
{
    Structs::Noop record;
    record.dummy = 0;
    return sendRecord(*this, record);
}

// The id is the caller's to choose. EchoReplyReceived is raised with the id from the server's
// reply, which lets the caller match an answer to its request.
bool FComSession::sendEcho(int echoId)
{
    Structs::Echo record;
    record.iEchoId = echoId;
    return sendRecord(*this, record);
}

// ---------------------------------------------------------------------------
// Receiving

void FComSession::onPackageReceived(IFComPackager* packager, int)
{
    PackagerCallScope scope(this);
    // A handler may let the session's last reference go; the session then
    // ends here, after the dispatch, not under it. Once another thread has
    // let the last one go, its destructor waits for this call instead.
    const FReference<FComSession> self = FReference<FComSession>::ifHeld(this);
    IFComPackager* source = packager != nullptr ? packager : m_refPackager.get();
    FRef<FComPackage> package = source->getPackage(0);
    if (!package || package->ContentLength() <= 0 || package->content == nullptr) {
        return;
    }
    // Id and length are copied out because the package is released before processing, and the
    // catch blocks still need the id after that.
    const int32_t packageId = package->id;
    const long length = package->ContentLength();
    // Covers the framing and the decoding. Errors while the message itself is handled are caught
    // inside processMessage, which knows the root name and can log it; here the name is still
    // empty.
    try {
        TFBinary<unsigned char> buffer(package->content, length);
        FComMessage message(FComMessage::EncodingPlain);
        if (!message.deserializeBin(buffer)) {
            logSession("Dropping a package without a valid message frame", static_cast<int>(packageId),
                       static_cast<int>(length));
            return;
        }
        // Plain content goes on as it is and compressed content is decoded in place. A message
        // with another encoding ends here, before any handler sees it.
        if (message.Encoding() == FComMessage::EncodingCompressed) {
            m_oMessageEncoder.decode(message);
        } else if (message.Encoding() != FComMessage::EncodingPlain) {
            return;
        }
        package = nullptr;
        processMessage(message);
    } catch (const std::exception& e) {
        logProcessingException(FMStr<char>(), e.what());
        onMessageProcessed(packageId, false);
        try2senddata();
    } catch (...) {
        logProcessingException(FMStr<char>(), nullptr);
        onMessageProcessed(packageId, false);
        try2senddata();
    }
}

void FComSession::logProcessingException(const FMStr<char>& rootName, const char* what)
{
    FLogRecord record;
    record << "SessionManager" << "Exception while processing message:" << rootName.c_str();
    // A null or empty text is left out of the record; the catch-all blocks pass null because they
    // have no exception object to ask.
    if (what != nullptr && *what != '\0') {
        record << what;
    }
    addLogRecord(record);
}

void FComSession::processMessage(FComMessage& message)
{
    const int packageId = message.PackageId();
    // Declared outside the try so that the catch blocks can name the message. It stays empty if
    // the failure comes before the root tag is read.
    FMStr<char> rootName;
    try {
        onMessageReceived(packageId);

        const TFBinary<unsigned char> headerBytes = message.Header();
        // The header is a run of bytes with a length; the copy into a string supplies the closing
        // zero that c_str() promises to the XML loader.
        const std::string header(reinterpret_cast<const char*>(headerBytes.Data()),
                                 static_cast<size_t>(headerBytes.Size()));
        FEncXmlDocument<char> document;
        document.loadXml(header.c_str());
        FRef<FEncXmlNode<char>> root = document.m_root;

        {
            const FMStr<char> shown = FComScrubHeader(header.data(), static_cast<long>(header.size()));
            logSession("Processing received message: ", shown.c_str());
        }

        bool handled = false;
        if (root && !root->m_tag.isNull()) {
            rootName = root->TagName();
            const long index = chainIndexOf(root->m_tag);
            // The order matters: an index of -1 stops before it reaches the array, and the
            // participant records get the first chance. dispatchBranch runs when they did not take
            // the message.
            handled = index >= 0 && (dispatchParticipantRecord(DispatchChain[index], *root, message) ||
                                     dispatchBranch(index, *root));
        }
        // Tested before the steps below, so that neither the processed hook nor another send runs
        // on a connection that a handler has just ended.
        if (takeDispatchEnded()) {
            // The branch ended the connection: nothing more for this message.
            return;
        }
        if (!handled) {
            logSession("An unknown XML header has been received:", rootName.c_str());
        }

        // An unknown name is still reported as processed, with false, and sending goes on. The
        // catch blocks do the same two steps, so a failed message does not hold up waiting data.
        onMessageProcessed(packageId, handled);
        try2senddata();
    } catch (const std::exception& e) {
        logProcessingException(rootName, e.what());
        onMessageProcessed(packageId, false);
        try2senddata();
    } catch (...) {
        logProcessingException(rootName, nullptr);
        onMessageProcessed(packageId, false);
        try2senddata();
    }
}

// Tries the branches in turn and returns true as soon as one has taken the message. True means the
// name was known, not that the server reported success: a failed reply also gives true.
bool FComSession::dispatchBranch(long index, const FEncXmlNode<char>& root)
{
    using Tools = FEncXmlTools<char>;

    // Accepted without being read; returning true keeps it from being logged as an unknown header.
    if (isName(index, "SessionVersionInfoReply")) {
        return true;
    }
    if (dispatchOpenJoinRecord(DispatchChain[index], root)) {
        return true;
    }
    if (isName(index, "Redirect")) {
        Structs::Redirect record;
        Tools::deserializeStructure(record, root);
        const FGStr<wchar_t> target = record.strRedirect.Value();
        // A redirect without a target raises no event but still counts as handled. With a target,
        // the old-join mark is set before the event, so handlers already find it set.
        if (target.length() > 0) {
            setOldJoin(true);
            RedirectReceivedArg arg;
            arg.strRedirect = target;
            RedirectReceived.raise(this, arg);
        }
        return true;
    }

    // Replies to in-session requests: only logged.
    struct ReplyLines {
        const char* name;
        const char* success;
        const char* failure;
    };
    // Each row ties a name to its success and failure lines. A new reply of this shape needs a row
    // here and its name in the dispatch chain, or it does not get this far.
    static constexpr ReplyLines Replies[] = {
        {"SessionSetUsernameReply", "<SessionSetUsernameReply> has notified a successful username-change operation",
         "<SessionSetUsernameReply> has notified a failure during username-change operation"},
        {"SessionLockReply", "<SessionLockReply> has notified a successful session-lock operation",
         "<SessionLockReply> has notified a failure in the requested session-lock operation"},
        {"SessionDisconnectClientReply", "<SessionDisconnectClientReply> was successful",
         "<SessionDisconnectClientReply> has failed"},
        {"SessionSetMasterReply", "<SessionSetMasterReply> was successful", "<SessionSetMasterReply> has failed"},
    };
    for (const ReplyLines& reply : Replies) {
        if (!isName(index, reply.name)) {
            continue;
        }
        // Every one of these records is a ReplyBase named "base" and nothing else.
        Structs::SessionSetPasswordReply record;
        Tools::deserializeStructure(record, root);
        // Example: a SessionLockReply with bSuccess false and error code 5 logs the row's failure
        // line followed by 5 and the server's text.
        const Structs::ReplyBase& base = record.base.Value();
        if (base.bSuccess.Value()) {
            logSession(reply.success);
        } else {
            logSession(reply.failure, static_cast<int>(base.iErrorCode.Value()), base.strError.Value());
        }
        return true;
    }

    if (isName(index, "CapabilityHandshakeReply")) {
        Structs::CapabilityHandshakeReply record;
        Tools::deserializeStructure(record, root);
        onCapabilityHandshakeReceived(record);
        return true;
    }
    if (isName(index, "SessionNoop")) {
        // The server's no-op is answered with one of ours. Outside the online state sendNoop sends
        // nothing, and the message counts as handled all the same.
        sendNoop();
        return true;
    }
    if (isName(index, "EchoReply")) {
        Structs::EchoReply record;
        Tools::deserializeStructure(record, root);
        EchoReplyReceivedArg arg;
        arg.iEchoId = record.iEchoId.Value();
        EchoReplyReceived.raise(this, arg);
        return true;
    }
    if (dispatchServiceRecord(DispatchChain[index], root)) {
        return true;
    }
    // Branches of the other parts of the session arrive with them; until
    // then their names are logged as unknown.
    return false;
}

}  // namespace FSpace
