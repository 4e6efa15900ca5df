#pragma once

// The trace files of the camera codec wrappers: the frame buffers as they were
// encoded or as they arrived, one file per wrapper and trace.

#include <cstdio>
#include <mutex>

#include "FTypeBinary.h"

namespace FSpace {

// Threads: any; its own mutex serialises opening, closing and writing, since
// the user switches tracing while the capture or receiving thread writes.
class FH264Trace {
public:
    FH264Trace() = default;
    ~FH264Trace() { close(); }
    FH264Trace(const FH264Trace&) = delete;
    FH264Trace& operator=(const FH264Trace&) = delete;

    // Closes an open file, then opens a new one in the log folder named from
    // prefix, the time and ".h264"; logs "Creating <owner> trace file: <path>" first.
    void open(const char* prefix, const char* owner);
    void close();
    void write(const TFBinary<unsigned char>& bytes);
    bool isOpen() const;

private:
    void closeLocked();

    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr;
};

}  // namespace FSpace
