/*
 * Turns inotify events about one path into batches of flags for a handler on a main loop. The
 * constructor sets up the watches and starts the reader thread; run filters the events, maps them
 * through flagsForMask and queues them, posting one delayed delivery per batch. Shared::deliver
 * then takes the queue and calls the handler under callLock. The queue, handler and descriptors
 * live in Shared, which a delivery in progress keeps alive. stop ends deliveries first, then wakes
 * and joins the reader, and closes the descriptors last.
 */
#include "KRFileSysWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "CNSLog.h"
#include "FUniqueFd.h"
#include "PlatLog.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

using Platform::PlatMainLoop;

// Zero means not set. Atomic because the reader threads load it while another thread may store it.
std::atomic<long long> g_periodMs{0};

// inotify mask bits and the event flags they stand for.
struct MaskFlag {
    uint32_t mask;
    uint32_t flag;
};
// flagsForMask ors together every row that matches, so several inotify bits may lead to the same
// flag.
constexpr MaskFlag MaskFlags[] = {
    {IN_CREATE, KRFileSysWatcher::FlagItemCreated},
    {IN_DELETE, KRFileSysWatcher::FlagItemRemoved},
    {IN_DELETE_SELF, KRFileSysWatcher::FlagItemRemoved},
    {IN_ATTRIB, KRFileSysWatcher::FlagItemInodeMetaMod},
    {IN_MOVED_FROM, KRFileSysWatcher::FlagItemRenamed},
    {IN_MOVED_TO, KRFileSysWatcher::FlagItemRenamed},
    {IN_MOVE_SELF, KRFileSysWatcher::FlagItemRenamed},
    {IN_MODIFY, KRFileSysWatcher::FlagItemModified},
    {IN_CLOSE_WRITE, KRFileSysWatcher::FlagItemModified},
};

// Changes to a directory's entries; such events carry the entry's name.
constexpr uint32_t NameMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t ContentMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr uint32_t SelfMask = ContentMask | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// What the reader thread, the posted batches and stop share.
struct KRFileSysWatcher::Shared {
    struct Event {
        std::string path;
        uint32_t flags;
    };

    std::recursive_mutex callLock;  // held while the handler runs; stop takes it
    // Guarded by callLock and never set back to false.
    bool stopped = false;
    EventHandler handler;

    std::mutex queueLock;  // guards pending and scheduled
    std::vector<Event> pending;
    // True from the posting of a batch until deliver takes it, so only one delivery is outstanding
    // at a time.
    bool scheduled = false;
    std::shared_ptr<PlatMainLoop::Backend> loop;

    FUniqueFd inotifyFd;
    FUniqueFd wakeFd;

    // Runs on the main loop: one batch, event by event.
    void deliver()
    {
        std::vector<Event> batch;
        {
            // Swapping keeps the lock short, so the reader can go on queueing while the handler
            // runs. Clearing scheduled under the same lock makes the next event post a new batch;
            // otherwise it could sit in the queue undelivered.
            std::lock_guard<std::mutex> guard(queueLock);
            batch.swap(pending);
            scheduled = false;
        }
        std::lock_guard<std::recursive_mutex> guard(callLock);
        for (const Event& event : batch) {
            // Checked before each event, since the handler may call stop in the middle of a batch.
            if (stopped) {
                return;
            }
            Platform::generalLog("fsevents_callback: " + event.path + " -> " + [&] {
                char hex[16];
                std::snprintf(hex, sizeof(hex), "%x", event.flags);
                return std::string(hex);
            }());
            if (handler) {
                handler(event.path, event.flags);
            } else {
                OCNSLog("No event handler defined for KRFileSysWatcher");
            }
        }
    }
};

void KRFileSysWatcher::setBatchPeriod(std::chrono::milliseconds period)
{
    g_periodMs.store(period.count());
}

std::chrono::milliseconds KRFileSysWatcher::batchPeriod()
{
    const long long set = g_periodMs.load();
    // Read whenever a batch is posted, so a new period leaves a batch already scheduled as it is.
    return std::chrono::milliseconds(set > 0 ? set : 1000);
}

uint32_t KRFileSysWatcher::flagsForMask(uint32_t mask)
{
    // An overflow names no item, so it is reported alone, without a file or folder flag.
    if ((mask & IN_Q_OVERFLOW) != 0) {
        return FlagMustScanSubDirs;
    }
    uint32_t flags = 0;
    for (const MaskFlag& entry : MaskFlags) {
        if ((mask & entry.mask) != 0) {
            flags |= entry.flag;
        }
    }
    // A new subfolder, IN_CREATE | IN_ISDIR, gives FlagItemCreated | FlagItemIsDir.
    return flags | ((mask & IN_ISDIR) != 0 ? FlagItemIsDir : FlagItemIsFile);
}

KRFileSysWatcher::KRFileSysWatcher(const std::string& path, EventHandler handler)
    : m_path(path), m_shared(std::make_shared<Shared>())
{
    m_shared->handler = std::move(handler);
    // Asked for here and not in run, so that it is the constructing thread's call that picks the
    // loop.
    m_shared->loop = PlatMainLoop::current();
    struct stat status {};
    // A path that stat cannot reach counts as ModeFolder; m_folderItself below tells it from an
    // existing folder.
    m_mode = ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) ? ModeFile : ModeFolder;
    m_shared->inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    m_shared->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // No thread is started in this case, so stop finds nothing to join.
    if (!m_shared->inotifyFd || !m_shared->wakeFd) {
        OCNSLog("KRFileSysWatcher: cannot watch %s, errno: %d", path.c_str(), errno);
        return;
    }
    // Set up before returning, so that no change made after the watcher
    // exists goes unseen.
    const int fd = m_shared->inotifyFd.get();
    const std::filesystem::path where(path);
    // A bare name such as "notes.txt" has no parent part, and its folder is then the current
    // directory.
    std::string folder = where.parent_path().string();
    if (folder.empty()) {
        // Not assigned from a literal: g++ 12 takes that for overlapping copies.
        folder.assign(1, '.');
    }
    m_folderItself = m_mode == ModeFolder && std::filesystem::is_directory(where);
    // A folder is watched itself; a file or a missing path through its folder.
    m_parentWd = m_folderItself ? ::inotify_add_watch(fd, path.c_str(), NameMask | ContentMask | IN_DELETE_SELF | IN_MOVE_SELF)
                                : ::inotify_add_watch(fd, folder.c_str(), NameMask | ContentMask);
    if (m_parentWd < 0) {
        OCNSLog("KRFileSysWatcher: cannot watch %s, errno: %d", path.c_str(), errno);
    }
    m_fileWd = m_mode == ModeFile ? ::inotify_add_watch(fd, path.c_str(), SelfMask) : -1;
    // Started last, because run copies the mode and the watch descriptors when it begins.
    m_thread = std::thread([this] { run(); });
}

KRFileSysWatcher::~KRFileSysWatcher()
{
    stop();
}

KRFileSysWatcher::EventHandler KRFileSysWatcher::eventDelegate() const
{
    std::lock_guard<std::recursive_mutex> guard(m_shared->callLock);
    return m_shared->handler;
}

size_t KRFileSysWatcher::pendingCount() const
{
    std::lock_guard<std::mutex> guard(m_shared->queueLock);
    return m_shared->pending.size();
}

void KRFileSysWatcher::stop()
{
    {
        // Waits for a handler running on another thread; from the handler
        // itself the lock is taken again.
        std::lock_guard<std::recursive_mutex> guard(m_shared->callLock);
        if (m_shared->stopped) {
            return;
        }
        m_shared->stopped = true;
    }
    // callLock is already released here, so a handler is not held up by the join.
    if (m_thread.joinable()) {
        // An eventfd takes an eight-byte count; a nonzero one makes wakeFd readable and ends the
        // reader's endless poll.
        const uint64_t one = 1;
        (void)!::write(m_shared->wakeFd.get(), &one, sizeof(one));
        m_thread.join();
    }
    // Only after the join, as the reader uses both descriptors until it returns.
    m_shared->inotifyFd.reset();
    m_shared->wakeFd.reset();
}

void KRFileSysWatcher::run()
{
    const int fd = m_shared->inotifyFd.get();
    const std::string name = std::filesystem::path(m_path).filename().string();
    const bool fileMode = m_mode == ModeFile;
    const int parentWd = m_parentWd;
    const bool folderItself = m_folderItself;
    // A local copy, because it changes whenever the file is replaced; m_fileWd keeps the first
    // value.
    int fileWd = m_fileWd;

    auto add = [this](uint32_t flags) {
        std::lock_guard<std::mutex> guard(m_shared->queueLock);
        // When the queue is full the event is dropped and one rescan marker takes its place. The
        // test of the last element keeps further events from adding more markers, so the queue
        // holds at most MaxBatchEvents + 1 until deliver empties it.
        if (m_shared->pending.size() >= MaxBatchEvents) {
            if (m_shared->pending.back().flags != FlagMustScanSubDirs) {
                m_shared->pending.push_back({m_path, FlagMustScanSubDirs});
            }
        } else {
            m_shared->pending.push_back({m_path, flags});
        }
        if (!m_shared->scheduled && m_shared->loop) {
            m_shared->scheduled = true;
            // Weak, so that a batch still waiting in the loop does not keep Shared alive; once the
            // watcher is gone, it does nothing.
            std::weak_ptr<Shared> weak = m_shared;
            m_shared->loop->postAfter(batchPeriod(), [weak] {
                if (std::shared_ptr<Shared> shared = weak.lock()) {
                    shared->deliver();
                }
            });
        }
    };

    // Aligned because the records are read in place through an inotify_event pointer.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_shared->wakeFd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Looked at before the inotify descriptor, so a stop wins over events still unread.
        if (fds[1].revents != 0) {
            break;
        }
        const ssize_t length = ::read(fd, buffer, sizeof(buffer));
        if (length <= 0) {
            continue;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Advanced before any of the continues below, or the loop would stay on one record.
            // len counts the name with its zero padding: "a.txt" with a len of 16 makes a record
            // of 16 + 16 = 32 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                add(FlagMustScanSubDirs);
                continue;
            }
            // The kernel sends this when a watch ends, also after the inotify_rm_watch below; it
            // is no change to the path.
            if ((event->mask & IN_IGNORED) != 0) {
                continue;
            }
            // The name is padded with zeros, so it is cut at the first one. Events about the
            // watched object itself have no name.
            const std::string item = event->len > 0 ? std::string(event->name, ::strnlen(event->name, event->len)) : "";
            if (event->wd == parentWd && !folderItself) {
                // The folder's watch also reports the siblings, which are not of interest.
                if (item != name) {
                    continue;
                }
                if (fileMode) {
                    // Content changes come from the file's own watch; its
                    // folder tells of it being replaced or removed.
                    if ((event->mask & NameMask) == 0) {
                        continue;
                    }
                    if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                        // A watch follows the inode, not the name, so a file put in place of the
                        // old one needs its own. For the same inode inotify returns the same
                        // descriptor, and the old watch is then kept.
                        const int replaced = ::inotify_add_watch(fd, m_path.c_str(), SelfMask);
                        if (fileWd >= 0 && replaced != fileWd) {
                            ::inotify_rm_watch(fd, fileWd);
                        }
                        fileWd = replaced;
                    }
                }
                add(flagsForMask(event->mask));
            } else if (event->wd == parentWd || (fileMode && event->wd == fileWd)) {
                // For a watched folder this covers its entries too, but add reports m_path, not
                // the entry's name.
                add(flagsForMask(event->mask));
            }
        }
    }
}

}  // namespace FSpace
