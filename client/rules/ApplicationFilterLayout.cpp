/*
 * Turns the expansion state of a list into a row count, and that count into two stacked boxes that
 * share one width.
 */
#include "ApplicationFilterLayout.h"

namespace FSpace::Client {

size_t filterRowCount(std::span<const FilterAppRow> apps)
{
    size_t rows = apps.size();
    for (const FilterAppRow& app : apps)
        if (app.expanded)
            rows += app.windows;
    return rows;
}

double filterTableMargin(double firstRowY, double spacingHeight)
{
    // With y = 5 and spacing 2 the margin is (5 - 1) * 2 = 8; a y of exactly 1 still gives 1.
    return firstRowY > 1 ? (firstRowY - spacingHeight / 2) * 2 : 1;
}

FilterAreaFrames filterAreaFrames(size_t rows, double rowHeight, double spacingHeight, double firstRowY,
                                  double width)
{
    const double pitch = rowHeight + spacingHeight;
    const double table = pitch * static_cast<double>(rows) + filterTableMargin(firstRowY, spacingHeight);
    FilterAreaFrames frames;
    frames.mainAppBox = {0, table, width, FilterCheckBoxBoxHeight};
    frames.appTableBox = {0, 0, width, table};
    frames.contentHeight = table + FilterCheckBoxBoxHeight;
    return frames;
}

}  // namespace FSpace::Client
