// The message layer with the session server: one record's text framed into
// one package, and every received package unframed, read by its root
// element's name and handed to its handler.

#include "KmoHostService.h"

#include <cstring>
#include <exception>
#include <string>

#include "FComMessage.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "KmoServiceStructs.h"

namespace FSpace {

namespace {

// An empty member is handed over as no text.
const wchar_t* textOrNull(const FGStr<wchar_t>& text)
{
    return text.isEmpty() ? nullptr : text.c_str();
}

// False makes dispatchRecord drop the record without calling its handler.
template <class Record>
bool readRecord(Record& record, const char* header)
{
    return FEncXmlTools<char>::deserializeStructure(record, header);
}

}  // namespace

// Logs the text, wraps it as the header of a plain outgoing message and hands the bytes to the
// current packager. Without a connection it returns false before anything is logged or built.
bool KmoHostService::sendMessage(const char* xml)
{
    FRef<IFComPackager> packager;
    {
        // Held for the copy only, so the sending below does not block other users of the service
        // lock.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        packager = m_packager;
    }
    if (!packager) {
        return false;
    }
    FLogRecord record;
    record << "XML" << "Sending XML Message" << xml;
    addLogRecord(record);
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(xml);
    message.Direction(FComMessage::DirectionOutgoing);
    const FRef<TFBinary<unsigned char>> bytes = message.serialize();
    if (!bytes) {
        return false;
    }
    const int id = packager->sendPackage(bytes->Data(), bytes->Size(), 0);
    message.PackageId(id);
    // An id of zero or below counts as not sent. True means that the packager took the package,
    // not that the server has answered.
    return id > 0;
}

// Works through the waiting packages one by one: unframe, decode, load the XML, then dispatch by
// the root element's name. A package that fails at one of these steps is skipped and the next one
// is taken.
void KmoHostService::onPackageReceived(IFComPackager* packager, int)
{
    notifyActivity();
    if (packager == nullptr) {
        return;
    }
    // One call may find several packages waiting, so it asks until an empty reference comes back.
    for (FRef<FComPackage> package = packager->getPackage(0); package; package = packager->getPackage(0)) {
        // Tested before the content is wrapped below, which needs a real pointer and a positive
        // length.
        if (package->id <= 0 || package->ContentLength() <= 0 || package->content == nullptr) {
            continue;
        }
        // Declared outside the try so that the catch blocks can name the record; it is still empty
        // when the failure came before the root was read.
        std::string root;
        // Inside the loop, so that an exception from one handler costs only its own package.
        try {
            const TFBinary<unsigned char> content(package->content, package->ContentLength());
            FComMessage message(FComMessage::EncodingPlain);
            if (!message.deserialize(content)) {
                FLogRecord record;
                record << "XML" << "Failed to deserialize package:" << package->id;
                addLogRecord(record);
                continue;
            }
            message.PackageId(package->id);
            // Must come before the header is read, because the header may arrive compressed.
            m_messageEncoder.decode(message);
            const TFBinary<unsigned char> headerBytes = message.Header();
            // What the expansion of a compressed header gives stays within
            // what one package may carry.
            if (static_cast<uint64_t>(headerBytes.Size()) > FComGetPackageMaxLength()) {
                continue;
            }
            // Built with an explicit length, since the bytes need not end in a zero; the string
            // then supplies the terminator that the parser and readRecord rely on.
            const std::string header(reinterpret_cast<const char*>(headerBytes.Data()),
                                     static_cast<size_t>(headerBytes.Size()));
            FEncXmlDocument<char> document;
            // The order matters: the root is looked at only after the load has succeeded.
            if (header.empty() || !document.loadXml(header.c_str()) || !document.m_root) {
                continue;
            }
            FLogRecord processing;
            processing << "XML" << "Processing XML Message:" << header.c_str();
            addLogRecord(processing);
            const FMStr<char> tag = document.m_root->TagName();
            // A null pointer may not be given to assign, so a missing name becomes the empty
            // string and matches none of the known records.
            root.assign(tag.c_str() != nullptr ? tag.c_str() : "", static_cast<size_t>(tag.length()));
            dispatchRecord(root, header.c_str(), message);
        } catch (const FException& failure) {
            FLogRecord record;
            record << "XML" << "Handler failed:" << root.c_str() << failure.what();
            addLogRecord(record);
        } catch (const std::exception& failure) {
            FLogRecord record;
            record << "XML" << "Handler failed:" << root.c_str() << failure.what();
            addLogRecord(record);
        }
    }
}

// Chooses the record type by an exact, case-sensitive match of the root name, fills it from the
// header text and calls the handler with its plain values. A known name whose record cannot be
// read is dropped here and does not go on to the portmapper.
void KmoHostService::dispatchRecord(const std::string& root, const char* header, FComMessage& message)
{
    using namespace ServiceStructs;
    if (root == "RegisterServiceReply") {
        RegisterServiceReply reply;
        if (readRecord(reply, header)) {
            // The replies share a base with the success flag, the error code and the error text.
            // This one adds the service's GUID, which is passed on even when the flag says
            // failure, so the handler has to check the flag first.
            onRegisterService(reply.base->bSuccess.Value(), reply.base->iErrorCode.Value(), textOrNull(reply.base->strError.Value()),
                              reply.guidService.Value());
        }
    } else if (root == "UnregisterServiceReply") {
        UnregisterServiceReply reply;
        if (readRecord(reply, header)) {
            onUnregisterService(reply.base->bSuccess.Value(), reply.base->iErrorCode.Value(), textOrNull(reply.base->strError.Value()));
        }
    } else if (root == "UpdateServiceRegistrationReply") {
        UpdateServiceRegistrationReply reply;
        if (readRecord(reply, header)) {
            // Unlike the other replies, this handler gets no error text, only the flag and the
            // code.
            onUpdateServiceRegistration(reply.base->bSuccess.Value(), reply.base->iErrorCode.Value());
        }
    } else if (root == "UpdateServiceStateReply") {
        UpdateServiceStateReply reply;
        if (readRecord(reply, header)) {
            // The name comes from the service part of the reply, beside the base; when empty it
            // arrives as null, like the error text.
            onUpdateServiceState(reply.base->bSuccess.Value(), reply.base->iErrorCode.Value(), textOrNull(reply.base->strError.Value()),
                                 textOrNull(reply.service->strName.Value()));
        }
    } else if (root == "ServiceConnectNotification") {
        ServiceConnectNotification notification;
        if (readRecord(notification, header)) {
            // Either text may be null here, so the handler must not assume that a command or
            // parameters are present.
            onServiceConnect(textOrNull(notification.strCommand.Value()), textOrNull(notification.strParameters.Value()));
        }
    } else if (root == "ServiceAutoUpdateNotification") {
        ServiceAutoUpdateNotification notification;
        if (readRecord(notification, header)) {
            onServiceAutoUpdateNotification(textOrNull(notification.strUpdateURL.Value()));
        }
    } else if (root == "ServiceWOLNotification") {
        ServiceWOLNotification notification;
        if (readRecord(notification, header)) {
            onServiceWOLNotification(textOrNull(notification.strMACAddress.Value()));
        }
    } else {
        // A name not matched above goes to the portmapper, which gets the decoded message itself
        // rather than the header text.
        FRef<KmoRemotePortmapper> portmapper;
        {
            // Only the copy is made under the lock; processMessage runs after its release, so it
            // may take the service lock itself.
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            portmapper = m_portmapper;
        }
        // With no portmapper set, the record is dropped without a log line of its own.
        if (portmapper) {
            portmapper->processMessage(message);
        }
    }
}

}  // namespace FSpace
