// The least forms of the stages that their own parts build. Each part moves
// its members out of this file.

#include "KmoHostService.h"

namespace FSpace {

}  // namespace FSpace
