#pragma once

// The port mapper: the session server writes into, or shuts down, network
// connections that the service holds as mapped connections, by their number.
// Nothing in this system makes a mapper or fills its table: the service holds
// none, and a producer of mapped connections would add them.

#include <pthread.h>

#include "FComServer.h"
#include "FComStructsBase.h"
#include "FComTransporter.h"
#include "FEncStruct.h"
#include "FLog.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComMessage;

// The header of a port-mapper message.
struct PortmapperPacket : F_RECORD(PortmapperPacket) {
    F_MEMBER(int, iConnectionId);
    F_MEMBER(bool, bShutdown);
    F_MEMBER(int, iError);
    F_RECORD_END;
};

// Any thread may call in; the table is searched under the mapper's lock, and
// sends and stops happen after it is released.
class KmoRemotePortmapper {
public:
    struct Mapping {
        Mapping(const wchar_t* text, FRef<FComServerSocket> server);
        // Stops the listening server first.
        ~Mapping();
        FGStr<wchar_t> text;
        FRef<FComServerSocket> server;
    };
    struct MappingConnection {
        MappingConnection(FRef<Mapping> owner, int id, FRef<FComTransporter> transport);
        // The transporter goes before the mapping.
        ~MappingConnection();
        FRef<Mapping> mapping;
        int id;
        FRef<FComTransporter> transporter;
    };

    KmoRemotePortmapper() = default;
    virtual ~KmoRemotePortmapper() = default;

    // A message of the server whose root no service handler takes.
    virtual void processMessage(FComMessage& message);
    void processPacket(PortmapperPacket& packet, TFBinary<unsigned char>& data);
    void processShutdown(FRef<MappingConnection> connection, int error);
    // The first connection of that number, or an empty reference.
    FRef<MappingConnection> getMappingConnection(int id);
    // Appends a connection to the table, for a producer of mapped connections.
    void addMappingConnection(int id, FRef<Mapping> mapping, FRef<FComTransporter> transporter);
    void attachLogBook(FRef<FLogBook> book);

private:
    FThreadLock_T<pthread_mutex_t> m_lock;
    FList<FRef<MappingConnection>> m_connections;
    FRef<FLogBook> m_logBook;
};

}  // namespace FSpace
