#pragma once

// The rules' rectangles (client/rules, no Qt) as Qt's and back.

#include <QRect>

#include "SideBarLayout.h"

namespace FSpace::Client {

inline QRect toQRect(const SbRect& r)
{
    return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
}

inline SbRect toSbRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace FSpace::Client
