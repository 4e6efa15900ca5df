#pragma once

// Watches one file or folder and reports each change as (path, event flags)
// to a handler on the main loop of the thread that made the watcher.
//
// An existing regular file is watched itself and by name in its folder, so a
// file replaced by rename stays watched (mode 0x11); a folder, or a missing
// path through its folder filtered by name, is mode 0x1. A reader thread
// collects events; the first of a batch schedules its delivery one batch
// period later, and the batch then reaches the handler event by event.
//
// Threads: make and stop on any thread; the handler runs on the creator's
// main loop (PlatMainLoop). Once stop has returned the handler is not
// called again; stop may be called from the handler itself.

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace FSpace {

class KRFileSysWatcher {
public:
    using EventHandler = std::function<void(const std::string& path, uint32_t flags)>;

    // The event flags, as the handler gets them.
    enum : uint32_t {
        FlagMustScanSubDirs = 0x1,
        FlagItemCreated = 0x100,
        FlagItemRemoved = 0x200,
        FlagItemInodeMetaMod = 0x400,
        FlagItemRenamed = 0x800,
        FlagItemModified = 0x1000,
        FlagItemIsFile = 0x10000,
        FlagItemIsDir = 0x20000,
    };
    // The watch modes.
    static constexpr uint32_t ModeFolder = 0x1;
    static constexpr uint32_t ModeFile = 0x11;
    // Events kept per batch; past it the batch ends in one MustScanSubDirs.
    static constexpr size_t MaxBatchEvents = 4096;

    // The time from a batch's first event to its delivery: 1 s unless a test
    // shortens it (zero restores the default).
    static void setBatchPeriod(std::chrono::milliseconds period);
    static std::chrono::milliseconds batchPeriod();

    // The flags one inotify event mask gives (table-driven).
    static uint32_t flagsForMask(uint32_t mask);

    // Starts watching at once; a watch that cannot be set up is logged and
    // reports nothing.
    KRFileSysWatcher(const std::string& path, EventHandler handler);
    ~KRFileSysWatcher();
    KRFileSysWatcher(const KRFileSysWatcher&) = delete;
    KRFileSysWatcher& operator=(const KRFileSysWatcher&) = delete;

    EventHandler eventDelegate() const;
    // Ends the watch; a second call does nothing.
    void stop();
    // ModeFile or ModeFolder, as chosen when made.
    uint32_t mode() const { return m_mode; }
    // Events read but not yet delivered (tests, diagnostics).
    size_t pendingCount() const;

    struct Shared;

private:
    void run();

    const std::string m_path;
    uint32_t m_mode = ModeFolder;
    bool m_folderItself = false;
    int m_parentWd = -1;  // the folder watched itself, or the one holding the path
    int m_fileWd = -1;    // the file's own watch when it exists
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace FSpace
