// The Qt picture of a bitmap, for drawing it.
#pragma once

#include <QImage>

#include "FFBitmap.h"

namespace FSpace::Client {

// A copy in QImage::Format_RGB32; a null image when the bitmap has none.
QImage imageOfBitmap(const FFBitmap& bitmap);

}  // namespace FSpace::Client
