#pragma once

// The port mapper of the service's mapped connections. Nothing fills the
// service's slot for one yet, so it takes the server's messages and does
// nothing with them.

#include "FTypeRef.h"

namespace FSpace {

class FComMessage;

class KmoRemotePortmapper {
public:
    virtual ~KmoRemotePortmapper() = default;
    // A message of the server whose root no service handler takes.
    virtual void processMessage(FComMessage& message);
};

}  // namespace FSpace
