#pragma once

// The camera size table: which picture size and encoder level serve each
// outgoing quality. Process-wide; its sizes change at run time when the
// camera reports another size for a quality.

namespace FSpace {

class FEngineVideoQuality {
public:
    // The selected outgoing quality, 0 to 3; -1: none.
    using eQuality = int;

    struct sVideoSize {
        int width = 0;
        int height = 0;
        eQuality quality = -1;  // -1 after a failed lookup
        bool h264 = false;      // a row of the H.264 encoder (else of still-picture video)
        int level = -1;         // the encoder's performance level; -1 in rows that are not H.264
    };

    static constexpr int kRows = 8;

    // Threads: any; the table has a lock of its own.
    // Writes width and height into every row of the quality, H.264 or not.
    static void setSupportedCamVideoSizeForQuality(eQuality quality, int width, int height);
    // The first row of the quality and kind; false (out.quality -1) when none.
    static bool getCamVideoSizeFromQuality(eQuality quality, sVideoSize& out, bool h264);
    // Row index of the table as it stands, for tests and diagnostics.
    static sVideoSize row(int index);
    // Back to the initial sizes (tests).
    static void resetTable();
};

}  // namespace FSpace
