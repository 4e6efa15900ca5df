#pragma once

// A diagnostic: writes an image as "Image_<n>.png" (red, green, blue, alpha)
// into the user's documents folder ($XDG_DOCUMENTS_DIR, else
// $HOME/Documents). At most 11 files per process; later calls write nothing.

#include "CountedBitmap.h"

namespace FSpace {

// The pixel bytes are taken in the order red, green, blue, alpha. Failures
// are logged; nothing is returned because nobody acts on them.
void dumpImageData(const quartz::bitmap& image);

}  // namespace FSpace
