/*
 * Plays the packager's part for a session under test: calls from the session are recorded or
 * answered from scripted values, and a delivery thread runs queued work one item at a time.
 * deliver, raiseOnThread and post feed that queue, and run empties it, which is how listeners get
 * their events. One mutex guards queue, script and records, and one condition variable announces
 * both new work and new records, so run, waitIdle and the waitFor methods all sleep on it and test
 * their own condition. A separate process-wide lock and counter keep track of the packagers alive.
 */
#include "FComScriptedPackager.h"

#include <chrono>
#include <cstring>

namespace FSpace::Testing {

namespace {

// Wraps a plain function as an executor, so that raise can apply it to the listeners and a test
// can fire any packager event without a method for it here.
class CallExecutor : public FMultiExecutor<IFComPackagerEventInterface> {
public:
    explicit CallExecutor(std::function<void(IFComPackagerEventInterface*)> call) : m_call(std::move(call)) {}
    int ParamCount() const override { return 1; }
    void invoke(IFComPackagerEventInterface* target) const override { m_call(target); }

private:
    std::function<void(IFComPackagerEventInterface*)> m_call;
};

// The counter has its own lock because it belongs to the whole process and has to outlast the
// m_lock of every single packager.
std::mutex g_liveLock;
std::condition_variable g_liveChanged;
size_t g_live = 0;

}  // namespace

size_t FComScriptedPackager::liveCount()
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    return g_live;
}

bool FComScriptedPackager::waitForNoneLive(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> guard(g_liveLock);
    // Returns true at once when nothing is alive, and false when packagers are still alive after
    // timeoutMs.
    return g_liveChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return g_live == 0; });
}

// The thread may enter run before this body starts. The lock, condition, queue and flags that run
// uses are therefore declared above m_thread in the class, so that they are constructed first.
FComScriptedPackager::FComScriptedPackager() : m_thread([this] { run(); })
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    ++g_live;
}

FComScriptedPackager::~FComScriptedPackager()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // This stops the wait, not the queue: run leaves only when no work is left, so items
        // posted earlier still run before a join returns.
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
    std::lock_guard<std::mutex> guard(g_liveLock);
    --g_live;
    g_liveChanged.notify_all();
}

void FComScriptedPackager::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        // notify_all also comes from sends, keep-alives and connection calls, which add no work,
        // so the condition is tested again after each wake-up.
        m_changed.wait(guard, [&] { return m_stop || !m_work.empty(); });
        // An empty queue here means m_stop is set. With stop set and two items left, both are run
        // before the thread ends.
        if (m_work.empty()) {
            return;
        }
        std::function<void()> work = std::move(m_work.front());
        m_work.pop_front();
        // Set before the lock is dropped; otherwise waitIdle could see an empty queue and return
        // while the item is still running.
        m_busy = true;
        // Listeners called by the work use getPackage, sendPackage and others that take m_lock,
        // which is not recursive, so holding it here would deadlock.
        guard.unlock();
        work();
        // Drops the captured objects while still marked busy and unlocked, so waitIdle does not
        // return before they are released.
        work = nullptr;
        guard.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

void FComScriptedPackager::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_work.push_back(std::move(work));
    }
    // notify_all, not notify_one: a single wake-up could go to a test waiting for frames and leave
    // run asleep.
    m_changed.notify_all();
}

void FComScriptedPackager::clearSent()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sent.clear();
    // Entries here are indexes into m_sent, so both lists go together. Package ids and the
    // keep-alive count carry on.
    m_activity.clear();
}

void FComScriptedPackager::enqueue(const std::string& content, int32_t packageId)
{
    FRef<FComPackage> package(new FComPackage());
    package->id = packageId;
    if (!content.empty()) {
        // The block is handed to the package and not freed here. Empty content skips this step and
        // leaves the package without a block.
        unsigned char* block = new unsigned char[content.size()];
        std::memcpy(block, content.data(), content.size());
        package->setContent(block, static_cast<long>(content.size()));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // No notification is needed, since no waiter looks at m_received.
    m_received.push_back(package);
}

void FComScriptedPackager::deliver(const std::string& content, int32_t packageId)
{
    FRef<FComPackage> package(new FComPackage());
    package->id = packageId;
    if (!content.empty()) {
        unsigned char* block = new unsigned char[content.size()];
        std::memcpy(block, content.data(), content.size());
        package->setContent(block, static_cast<long>(content.size()));
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Queued before the event is posted, so that a listener calling getPackage from
        // onPackageReceived finds the package already there.
        m_received.push_back(package);
    }
    post([this, packageId] { raiseEvent2(&IFComPackagerEventInterface::onPackageReceived, this, packageId); });
}

void FComScriptedPackager::raiseOnThread(std::function<void(IFComPackagerEventInterface*)> call)
{
    // The function is captured by value because it runs after this method has returned.
    post([this, call] {
        raise(CallExecutor(call));
    });
}

// Must not be called from work on the delivery thread: m_busy stays true until that work returns,
// so the wait would not end.
void FComScriptedPackager::waitIdle()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_work.empty() && !m_busy; });
}

void FComScriptedPackager::refuseSends(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_refuse = refuse;
}

void FComScriptedPackager::setState(int state)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = state;
}

void FComScriptedPackager::setTransporterName(const char* name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_transporterName = name != nullptr ? name : "";
}

std::vector<FComScriptedPackager::SentFrame> FComScriptedPackager::sentFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
}

size_t FComScriptedPackager::sentCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent.size();
}

bool FComScriptedPackager::waitForSent(size_t count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts frames since the last clearSent; refused sends do not count. Frames sent before the
    // call do, so the wait can end at once.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_sent.size() >= count; });
}

std::vector<int> FComScriptedPackager::activity() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_activity;
}

int FComScriptedPackager::keepAliveCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_keepAlives;
}

bool FComScriptedPackager::waitForKeepAlives(int count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_keepAlives >= count; });
}

FRef<FLogBook> FComScriptedPackager::attachedLogBook() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_book;
}

bool FComScriptedPackager::onDeliveryThread() const
{
    return m_thread.get_id() == std::this_thread::get_id();
}

int FComScriptedPackager::connect(const wchar_t* server)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_server = server != nullptr ? server : L"";
        std::string narrow;
        for (wchar_t c : m_server) {
            // Keeps the low byte of each character: U+0041 gives A, and so does U+0141.
            narrow.push_back(static_cast<char>(c & 0xFF));
        }
        m_connectionCalls.push_back("connect " + narrow);
    }
    m_changed.notify_all();
    return 1;
}

unsigned short FComScriptedPackager::Port() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_port;
}

void FComScriptedPackager::setPort(unsigned short port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_port = port;
}

void FComScriptedPackager::setServer(const wchar_t* server)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_server = server != nullptr ? server : L"";
}

bool FComScriptedPackager::disconnect()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connectionCalls.push_back("disconnect");
    }
    m_changed.notify_all();
    return true;
}

bool FComScriptedPackager::connectChannelTransporters()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connectionCalls.push_back("connectChannelTransporters");
    }
    m_changed.notify_all();
    return true;
}

std::vector<std::string> FComScriptedPackager::connectionCalls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connectionCalls;
}

bool FComScriptedPackager::waitForConnectionCalls(size_t count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_connectionCalls.size() >= count; });
}

// The id is ignored: packages come out in the order they were queued, and an empty reference means
// none is left.
FRef<FComPackage> FComScriptedPackager::getPackage(int)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_received.empty()) {
        return FRef<FComPackage>();
    }
    FRef<FComPackage> package = m_received.front();
    m_received.pop_front();
    return package;
}

int FComScriptedPackager::sendPackage(const void* data, long length, int answerToId)
{
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A refused send answers 0 and leaves no trace in frames, activity or ids.
        if (m_refuse) {
            return 0;
        }
        SentFrame frame;
        // A zero or negative length is recorded as an empty frame.
        frame.bytes.assign(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0);
        frame.answerToId = answerToId;
        // Taken before the frame is added, so the size is the index the frame will get. Send,
        // keep-alive, send gives 0, -1, 1.
        m_activity.push_back(static_cast<int>(m_sent.size()));
        m_sent.push_back(std::move(frame));
        // Ids start at 1, which keeps them apart from the 0 of a refusal.
        id = ++m_nextId;
    }
    m_changed.notify_all();
    return id;
}

int FComScriptedPackager::State() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

FGStr<wchar_t> FComScriptedPackager::Server() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return FGStr<wchar_t>(m_server.c_str());
}

int FComScriptedPackager::LastSentPackageId() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nextId;
}

FGStr<char> FComScriptedPackager::TransporterName() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return FGStr<char>(m_transporterName.c_str());
}

void FComScriptedPackager::sendKeepAlive()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_keepAlives;
        m_activity.push_back(KeepAliveMark);
    }
    m_changed.notify_all();
}

void FComScriptedPackager::attachLogBook(FRef<FLogBook> book)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_book = book;
}

}  // namespace FSpace::Testing
