// Cutting a requested frame rectangle into the groups that decide where each
// of its pixels comes from. Only the small rectangle lists are allocated;
// pixels are never touched here.
#pragma once

#include <vector>

#include "FOCGeometry.h"

namespace FSpace::process {

using Rect = FOCRect;

// Cuts rectangles by one rectangle K. Each call adds at most four pieces
// outside K (full-width top and bottom bands, then the left and right parts
// of the middle band, in that order) and at most one inside K.
class separate_intersections {
public:
    explicit separate_intersections(const Rect& cut) : m_cut(cut) {}

    void operator()(const Rect& r);

    const Rect& cut() const { return m_cut; }
    const std::vector<Rect>& outside() const { return m_outside; }
    const std::vector<Rect>& inside() const { return m_inside; }

private:
    Rect m_cut;
    std::vector<Rect> m_outside;
    std::vector<Rect> m_inside;
};

// The frame area A split by the back buffer's rectangle B, the grab
// rectangle G and the changed rectangle C (each may be the null
// rectangle). The four lists tile A without overlap:
// blank: in neither B nor G; fresh: in G, not in B; kept: in B, and outside
// G or outside C; compared: in B, G and C.
class get_frame_preparation {
public:
    get_frame_preparation(const Rect& A, const Rect& B, const Rect& G, const Rect& C);

    Rect area;
    Rect cutBack;
    Rect cutGrab;
    Rect cutChanged;
    std::vector<Rect> blank_rects;
    std::vector<Rect> kept_rects;
    std::vector<Rect> fresh_rects;
    std::vector<Rect> compared_rects;
};

}  // namespace FSpace::process
