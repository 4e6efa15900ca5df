#include "FEncCodec.h"

namespace FSpace {

// Out of line so that each interface has its table in one unit.
FEncProvider::~FEncProvider() = default;
FEncCodec::~FEncCodec() = default;

}  // namespace FSpace
