/*
 * Routes incoming portmapper packets to the connections they name. The message header is parsed as
 * XML into a packet whose id picks a listed connection; the message content then goes to that
 * connection's transporter, unless the packet signals shutdown or an error. The lock covers only
 * the connection list and the log book reference, so parsing, logging and sending run without it.
 */
#include "KmoRemotePortmapper.h"

#include <cstring>

#include "FComMessage.h"
#include "FEncXml.h"

namespace FSpace {

KmoRemotePortmapper::Mapping::Mapping(const wchar_t* name, FRef<FComServerSocket> socket)
    : text(name), server(std::move(socket))
{
}

KmoRemotePortmapper::Mapping::~Mapping()
{
    if (server) {
        // Stopped explicitly, because dropping the reference would not end a socket that is still
        // held elsewhere.
        server->stopServer();
    }
    server = FRef<FComServerSocket>();
}

KmoRemotePortmapper::MappingConnection::MappingConnection(FRef<Mapping> owner, int number,
                                                         FRef<FComTransporter> transport)
    : mapping(std::move(owner)), id(number), transporter(std::move(transport))
{
}

KmoRemotePortmapper::MappingConnection::~MappingConnection()
{
    transporter = FRef<FComTransporter>();
    // Until this point the connection keeps its mapping alive, and with it the server that
    // ~Mapping stops.
    mapping = FRef<Mapping>();
}

void KmoRemotePortmapper::attachLogBook(FRef<FLogBook> book)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    m_logBook = std::move(book);
}

// Doesn't check whether the id is already listed; a lookup returns the first entry that has it.
void KmoRemotePortmapper::addMappingConnection(int id, FRef<Mapping> mapping, FRef<FComTransporter> transporter)
{
    FRef<MappingConnection> connection(new MappingConnection(std::move(mapping), id, std::move(transporter)));
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    m_connections.add(connection);
}

FRef<KmoRemotePortmapper::MappingConnection> KmoRemotePortmapper::getMappingConnection(int id)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    for (const FRef<MappingConnection>& connection : m_connections) {
        if (connection && connection->id == id) {
            return connection;
        }
    }
    return FRef<MappingConnection>();
}

void KmoRemotePortmapper::processMessage(FComMessage& message)
{
    const TFBinary<unsigned char> header = message.Header();
    const char* text = reinterpret_cast<const char*>(header.Data());
    const long length = header.Size();
    if (text == nullptr || length <= 0) {
        return;
    }
    FEncXmlDocument<char> document;
    long end = 0;
    if (!document.loadXml(text, length, end) || !document.m_root) {
        return;
    }
    const FMStr<char> root = document.m_root->TagName();
    // The length is compared first, so memcmp reads its 16 bytes only from a name that long, and a
    // longer name with this beginning doesn't match.
    if (root.length() != 16 || std::memcmp(root.c_str(), "PortmapperPacket", 16) != 0) {
        return;
    }
    FRef<FLogBook> book;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        // Copied so that the record is added outside the lock, to a book that stays alive even if
        // attachLogBook replaces it.
        book = m_logBook;
    }
    if (book) {
        FLogRecord record;
        record << "Portmapper" << "Received Packager message" << FGStr<char>(FStrToken<char>(text, length));
        book->add(record);
    }
    PortmapperPacket packet;
    if (!FEncXmlTools<char>::deserializeStructure(packet, *document.m_root)) {
        return;
    }
    TFBinary<unsigned char> data;
    const long contentLength = message.ContentLength();
    const void* content = static_cast<const void*>(message);
    if (contentLength > 0 && content != nullptr) {
        data = TFBinary<unsigned char>(static_cast<const unsigned char*>(content), contentLength);
    }
    processPacket(packet, data);
}

void KmoRemotePortmapper::processPacket(PortmapperPacket& packet, TFBinary<unsigned char>& data)
{
    const FRef<MappingConnection> connection = getMappingConnection(packet.iConnectionId.Value());
    if (!connection) {
        return;
    }
    // Shutdown or error takes precedence: content in such a packet is not forwarded.
    if (packet.bShutdown.Value() || packet.iError.Value() != 0) {
        processShutdown(connection, packet.iError.Value());
        return;
    }
    if (connection->transporter) {
        connection->transporter->send(data);
    }
}

void KmoRemotePortmapper::processShutdown(FRef<MappingConnection> connection, int error)
{
    if (!connection || !connection->transporter) {
        return;
    }
    // A plain shutdown ends only the sending side, so data from the other direction can still
    // arrive; an error stops both.
    connection->transporter->stopSending();
    if (error != 0) {
        connection->transporter->stopReceiving();
    }
}

}  // namespace FSpace
