/*
 * Sorts a frame's area into rectangle lists by running the cutter over it in stages. The area is
 * cut by the back buffer first, then both halves by the grab, and what lies in both by the changed
 * rectangle. A stage reads lists the stage before it has finished, so the order of the cuts
 * matters.
 */
#include "FramePreparation.h"

namespace FSpace::process {

void separate_intersections::operator()(const Rect& piece)
{
    const Rect i = piece.intersection(m_cut);
    if (i.isEmpty()) {
        m_outside.push_back(piece);
        return;
    }
    Rect r = piece;
    // The remainder r shrinks with each band cut off, so the side parts get only the middle band's
    // height and no pieces overlap. Cutting (2, 3, 4, 5) out of (0, 0, 10, 10) gives bands 3 and 2
    // high, then sides 2 and 4 wide.
    if (i.y > r.y) {
        m_outside.push_back(Rect{r.x, r.y, r.width, i.y - r.y});
        r.height -= i.y - r.y;
        r.y = i.y;
    }
    if (r.maxY() > i.maxY()) {
        const double h = r.maxY() - i.maxY();
        m_outside.push_back(Rect{r.x, i.maxY(), r.width, h});
        r.height -= h;
    }
    if (i.x > r.x) {
        m_outside.push_back(Rect{r.x, r.y, i.x - r.x, r.height});
        r.width -= i.x - r.x;
        r.x = i.x;
    }
    if (r.maxX() > i.maxX()) {
        const double w = r.maxX() - i.maxX();
        m_outside.push_back(Rect{i.maxX(), r.y, w, r.height});
        r.width -= w;
    }
    m_inside.push_back(r);
}

get_frame_preparation::get_frame_preparation(const Rect& A, const Rect& B, const Rect& G, const Rect& C)
    : area(A), cutBack(A.intersection(B)), cutGrab(A.intersection(G)), cutChanged(A.intersection(C))
{
    separate_intersections byBack(cutBack);
    byBack(area);

    separate_intersections outsideBackByGrab(cutGrab);
    for (const Rect& r : byBack.outside()) {
        outsideBackByGrab(r);
    }
    blank_rects = outsideBackByGrab.outside();
    fresh_rects = outsideBackByGrab.inside();

    separate_intersections insideBackByGrab(cutGrab);
    for (const Rect& r : byBack.inside()) {
        insideBackByGrab(r);
    }
    kept_rects = insideBackByGrab.outside();

    separate_intersections byChanged(cutChanged);
    for (const Rect& r : insideBackByGrab.inside()) {
        byChanged(r);
    }
    kept_rects.insert(kept_rects.end(), byChanged.outside().begin(), byChanged.outside().end());
    compared_rects = byChanged.inside();
}

}  // namespace FSpace::process
