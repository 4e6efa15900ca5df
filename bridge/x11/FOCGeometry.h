#pragma once

// Screen geometry of the sharing side: X11 root coordinates in pixels, origin
// at the top left of the root window, y downwards. Rectangles are
// origin-and-size in doubles, like the sharing code's own arithmetic; a null
// rectangle (no geometry at all) is distinct from an empty one.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace FSpace {

struct FOCPoint {
    double x = 0;
    double y = 0;
};

struct FOCSize {
    double width = 0;
    double height = 0;
    bool operator==(const FOCSize& o) const { return width == o.width && height == o.height; }
};

struct FOCRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static FOCRect null() { return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0, 0}; }
    bool isNull() const { return std::isinf(x) || std::isinf(y); }
    bool isEmpty() const { return isNull() || width <= 0 || height <= 0; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }

    bool operator==(const FOCRect& o) const
    {
        if (isNull() || o.isNull()) {
            return isNull() && o.isNull();
        }
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }

    // The common part; the null rectangle when they do not meet.
    FOCRect intersection(const FOCRect& o) const
    {
        if (isNull() || o.isNull()) {
            return null();
        }
        const double l = std::max(x, o.x);
        const double t = std::max(y, o.y);
        const double r = std::min(maxX(), o.maxX());
        const double b = std::min(maxY(), o.maxY());
        if (r < l || b < t) {
            return null();
        }
        return {l, t, r - l, b - t};
    }
    // Whether they share area (touching edges do not count).
    bool intersects(const FOCRect& o) const
    {
        const FOCRect i = intersection(o);
        return !i.isNull() && i.width > 0 && i.height > 0;
    }
    bool containsRect(const FOCRect& o) const
    {
        return !isNull() && !o.isNull() && o.x >= x && o.y >= y && o.maxX() <= maxX() && o.maxY() <= maxY();
    }
    // Half-open on the far edges.
    bool containsPoint(const FOCPoint& p) const
    {
        return !isNull() && width > 0 && height > 0 && p.x >= x && p.y >= y && p.x < maxX() && p.y < maxY();
    }
    FOCRect insetBy(double dx, double dy) const
    {
        if (isNull()) {
            return *this;
        }
        return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
    }
    std::string text() const
    {
        if (isNull()) {
            return "(null)";
        }
        // Appended, not joined to the literal: g++ 12 takes that for overlapping copies (-Wrestrict).
        std::string out("(");
        out += std::to_string(static_cast<long long>(x));
        out += ", ";
        out += std::to_string(static_cast<long long>(y));
        out += ", ";
        out += std::to_string(static_cast<long long>(width));
        out += ", ";
        out += std::to_string(static_cast<long long>(height));
        out += ")";
        return out;
    }
};

// One monitor of the screen as RandR describes it.
struct FOCScreen {
    std::string name;
    FOCRect frame;
    bool operator==(const FOCScreen& o) const { return name == o.name && frame == o.frame; }
};

}  // namespace FSpace
