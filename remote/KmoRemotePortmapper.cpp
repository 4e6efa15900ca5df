#include "KmoRemotePortmapper.h"

namespace FSpace {

void KmoRemotePortmapper::processMessage(FComMessage&) {}

}  // namespace FSpace
