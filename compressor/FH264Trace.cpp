/*
 * Keeps at most one trace file open and appends each buffer handed over to it; with no file open,
 * a write does nothing. The public methods take the mutex and leave closing to closeLocked, which
 * relies on the caller holding it: locking a std::mutex twice in one thread is undefined.
 */
#include "FH264Trace.h"

#include <string>

#include "CNSLog.h"
#include "FSysInfoPaths.h"

namespace FSpace {

void FH264Trace::open(const char* prefix, const char* owner)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    closeLocked();
    const FGStr<wchar_t> wide = FSysInfoPaths::getNewLogFileNameW(prefix, ".h264");
    // Paths are held one byte per wide unit: the low byte is the byte.
    std::string path;
    for (const wchar_t* c = wide.c_str(); c != nullptr && *c != 0; ++c)
        path.push_back(static_cast<char>(*c & 0xFF));
    CNSLog("Creating %s trace file: %s", owner, path.c_str());
    m_file = std::fopen(path.c_str(), "w");
}

void FH264Trace::close()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    closeLocked();
}

bool FH264Trace::isOpen() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_file != nullptr;
}

void FH264Trace::closeLocked()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void FH264Trace::write(const TFBinary<unsigned char>& bytes)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_file != nullptr && bytes.Size() > 0) {
        std::fwrite(bytes.Data(), 1, static_cast<size_t>(bytes.Size()), m_file);
        // Flushing after each buffer hands it to the system at once, so it does not wait for
        // close.
        std::fflush(m_file);
    }
}

}  // namespace FSpace
