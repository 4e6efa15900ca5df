/*
 * Holds one table of camera sizes for the whole process, which the static methods search or change
 * under its mutex. Rows are handed out as copies, so a caller's size stays consistent while
 * another thread changes the table.
 */
#include "FEngineVideoQuality.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace FSpace {

namespace {

// The initial camera size table, searched in this order.
constexpr FEngineVideoQuality::sVideoSize kInitial[FEngineVideoQuality::kRows] = {
    {160, 120, 0, false, -1}, {240, 180, 1, false, -1}, {360, 240, 2, false, -1}, {640, 480, 3, false, -1},
    {240, 192, 0, true, 3},   {320, 240, 1, true, 5},   {320, 240, 2, true, 7},   {640, 480, 3, true, 7},
};

struct Table {
    std::mutex mutex;
    FEngineVideoQuality::sVideoSize rows[FEngineVideoQuality::kRows];
    Table() { std::copy(std::begin(kInitial), std::end(kInitial), rows); }
};

Table& camVideoSize()
{
    // Built on first use; C++ makes this initialisation thread-safe, so it needs no lock.
    static Table table;
    return table;
}

}  // namespace

void FEngineVideoQuality::setSupportedCamVideoSizeForQuality(eQuality quality, int width, int height)
{
    Table& t = camVideoSize();
    std::lock_guard<std::mutex> guard(t.mutex);
    // Does not stop at the first match: quality 1 has a 240x180 still-picture row and a 320x240
    // H.264 row, and both get the new size.
    for (sVideoSize& r : t.rows) {
        if (r.quality == quality) {
            r.width = width;
            r.height = height;
        }
    }
}

bool FEngineVideoQuality::getCamVideoSizeFromQuality(eQuality quality, sVideoSize& out, bool h264)
{
    Table& t = camVideoSize();
    std::lock_guard<std::mutex> guard(t.mutex);
    for (const sVideoSize& r : t.rows) {
        if (r.quality == quality && r.h264 == h264) {
            out = r;
            return true;
        }
    }
    // Only the quality is reset; the other fields of out keep what the caller had in them.
    out.quality = -1;
    return false;
}

FEngineVideoQuality::sVideoSize FEngineVideoQuality::row(int index)
{
    Table& t = camVideoSize();
    std::lock_guard<std::mutex> guard(t.mutex);
    // An index outside 0 to 7 gives a default row with quality -1.
    return index >= 0 && index < kRows ? t.rows[index] : sVideoSize{};
}

void FEngineVideoQuality::resetTable()
{
    Table& t = camVideoSize();
    std::lock_guard<std::mutex> guard(t.mutex);
    std::copy(std::begin(kInitial), std::end(kInitial), t.rows);
}

}  // namespace FSpace
