#pragma once

// The session bridge's session object, as far as the settings getters ask
// it. Without a core session it reports type 0, client id 0 and no master;
// the session bridge answers from its core session by overriding.

namespace FSpace {

class FOCSession {
public:
    virtual ~FOCSession();

    // 0 user-defined, 1 support, 2 presentation, 3 conference, 4 remote
    // access; 0 while the object holds no core session.
    virtual int getSessionType() const;
    // The local participant's client id.
    virtual unsigned getLocalClientId() const;
    // Whether that client is the session's master (moderator).
    virtual bool isClientMaster(unsigned clientId) const;
    // The participants the session knows, the local one included; 0 while
    // the object holds no core session.
    virtual long numberOfClients() const;
};

}  // namespace FSpace
