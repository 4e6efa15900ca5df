// The client's session controller: the bridge's, unchanged; the document
// makes this one.
#pragma once

#include "AbstractSessionController.h"

namespace FSpace::Client {

class FOCSessionController : public AbstractSessionController {
public:
    using AbstractSessionController::AbstractSessionController;
};

}  // namespace FSpace::Client
