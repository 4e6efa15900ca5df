/*
 * Tells observers when the system sleeps and wakes, lets them refuse idle sleep, and keeps the
 * display awake on request, with logind on D-Bus and with X. A bus thread hears logind and works
 * the inhibitors; it hands events to the main loop, where the observers are called, and their
 * outcome returns to it as posted work. The first observer added starts that thread, and removing
 * the last stops it. The monitor's m_lock guards its state and is not held while observers run.
 * Main loop jobs reach the monitor through the shared Life, whose pointer the destructor clears
 * first.
 */
#include "SystemSleepMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "CNSLog.h"
#include "FX11Connection.h"
#include "LogindReplies.h"
#include "FTimingSetting.h"
#include "FUniqueFd.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

// A local static is made on first use, so timing() and setTiming() may come in either order.
FTimingSetting<SystemSleepMonitor::Timing>& sleepTiming()
{
    static FTimingSetting<SystemSleepMonitor::Timing> setting;
    return setting;
}

constexpr const char* Login = "org.freedesktop.login1";
constexpr const char* LoginPath = "/org/freedesktop/login1";
constexpr const char* Manager = "org.freedesktop.login1.Manager";

// Lets Message release a reply on whichever path its holder is left.
struct Unref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, Unref>;

// An inhibitor is held while its descriptor is open.
FUniqueFd takeInhibitor(sd_bus* bus, const char* what, const char* mode)
{
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, Login, LoginPath, Manager, "Inhibit", nullptr, &reply, "ssss", what, "KalmoDesk",
                           "Remote desktop session", mode) >= 0) {
        // The descriptor in the reply belongs to the message and closes with it, so a duplicate
        // has to be made before the unref below. A failed call leaves -1, and the result is then
        // empty.
        fd = LogindReplies::inhibitor(reply);
    }
    sd_bus_message_unref(reply);
    return FUniqueFd(fd);
}

// The Properties.Get reply for a property of logind's manager; null when
// the call failed.
Message managerProperty(sd_bus* bus, const char* name)
{
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, Login, LoginPath, "org.freedesktop.DBus.Properties", "Get", nullptr, &reply, "ss",
                           Manager, name) < 0) {
        sd_bus_message_unref(reply);
        return nullptr;
    }
    return Message(reply);
}


}  // namespace

// The D-Bus side on a thread of its own: sd-bus objects belong to one
// thread, and a PrepareForSleep may arrive at any time.
class SystemSleepMonitor::Bus {
public:
    explicit Bus(std::shared_ptr<Life> life) : m_life(std::move(life)) {}
    ~Bus() { stop(); }

    // Connects, subscribes and takes the sleep delay inhibitor; false on any failure.
    bool start()
    {
        // Non-blocking, because run() reads it after each poll, also when the bus or the timeout
        // ended the wait.
        m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // On a failure here or below, the caller drops the Bus, and stop() in its destructor
        // releases whatever had been set up.
        if (!m_wake || sd_bus_open_system(&m_bus) < 0 ||
            sd_bus_match_signal(m_bus, &m_match, Login, LoginPath, Manager, "PrepareForSleep", &Bus::onPrepare, this) < 0) {
            return false;
        }
        m_sleepInhibitor = takeInhibitor(m_bus, "sleep", "delay");
        if (!m_sleepInhibitor) {
            return false;
        }
        // The bus is still used by the calling thread here; from the next line on it belongs to
        // the new thread until stop() has joined it.
        scheduleIdleRequest();
        m_thread = std::thread([this] { run(); });
        return true;
    }

    // May run twice, first from unregisterForIOKitNotifications and then from the destructor: the
    // second time there is no thread to join and the handles are already empty. The thread is
    // joined before anything is released, since it uses the bus and the inhibitors without a lock.
    void stop()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_stopping = true;
            }
            // Without this the thread could sleep in poll for up to a minute before it saw
            // m_stopping.
            wake();
            m_thread.join();
        }
        m_sleepInhibitor.reset();
        m_idleInhibitor.reset();
        m_match = sd_bus_slot_unref(m_match);
        m_bus = sd_bus_flush_close_unref(m_bus);
        m_wake.reset();
    }

    // Runs work on the bus thread.
    void post(std::function<void(Bus&)> work)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_work.push_back(std::move(work));
        }
        // The eventfd keeps its count, so a wake-up sent before the thread reaches poll is not
        // lost.
        wake();
    }

    // Does nothing while one is held, so refusals in a row keep a single inhibitor. If taking it
    // failed, the member stays empty and the next refusal tries again.
    void takeIdleInhibitor()
    {
        if (!m_idleInhibitor) {
            m_idleInhibitor = takeInhibitor(m_bus, "idle", "block");
        }
    }
    void releaseIdleInhibitor() { m_idleInhibitor.reset(); }
    void takeSleepInhibitor()
    {
        if (!m_sleepInhibitor) {
            m_sleepInhibitor = takeInhibitor(m_bus, "sleep", "delay");
        }
    }
    void releaseSleepInhibitor() { m_sleepInhibitor.reset(); }

    // The idle-sleep request: logind asks nobody before its idle action, so
    // while it reports idleness each period counts as one request.
    void idleRequest()
    {
        if (!LogindReplies::idleHint(managerProperty(m_bus, "IdleHint").get())) {
            return;
        }
        // Observers belong on the main loop, the inhibitor on the bus thread: the question goes
        // over there and the answer comes back through post().
        toMainLoop([](SystemSleepMonitor& monitor) {
            const bool allowed = monitor.canSystemSleep();
            CNSLog(allowed ? "SystemSleepMonitor: kIOMessageCanSystemSleep allowed"
                           : "SystemSleepMonitor: kIOMessageCanSystemSleep cancelled");
            std::lock_guard<std::mutex> guard(monitor.m_lock);
            // The last observer may have been removed while the job waited, and then there is no
            // bus to answer.
            if (monitor.m_bus) {
                monitor.m_bus->post([allowed](Bus& bus) {
                    if (allowed) {
                        bus.releaseIdleInhibitor();
                    } else {
                        bus.takeIdleInhibitor();
                    }
                });
            }
        });
    }

private:
    // The job is a plain function pointer and can capture nothing, so it cannot carry a pointer to
    // a Bus that may be gone by then. It finds the current bus through the monitor instead.
    void toMainLoop(void (*job)(SystemSleepMonitor&))
    {
        Platform::PlatMainLoop::post([life = m_life, job] {
            // Held for the whole job, so the destructor, which takes the same lock, cannot finish
            // while the job uses the monitor.
            std::lock_guard<std::recursive_mutex> guard(life->lock);
            if (life->monitor != nullptr) {
                job(*life->monitor);
            }
        });
    }

    // sd-bus calls this on the bus thread, from sd_bus_process in run(). A signal without a
    // boolean is ignored.
    static int onPrepare(sd_bus_message* message, void* self, sd_bus_error*)
    {
        const std::optional<bool> sleeping = LogindReplies::preparingForSleep(message);
        if (!sleeping) {
            return 0;
        }
        Bus& bus = *static_cast<Bus*>(self);
        if (*sleeping) {
            bus.toMainLoop([](SystemSleepMonitor& monitor) {
                CNSLog("SystemSleepMonitor: kIOMessageSystemWillSleep");
                monitor.systemWillSleep();
                std::lock_guard<std::mutex> guard(monitor.m_lock);
                if (monitor.m_bus) {
                    // Posted after the observers have returned: logind delays the sleep while this
                    // inhibitor is held, though only up to its own limit, which gives them time to
                    // finish.
                    monitor.m_bus->post([](Bus& b) { b.releaseSleepInhibitor(); });
                }
            });
        } else {
            bus.toMainLoop([](SystemSleepMonitor& monitor) {
                CNSLog("SystemSleepMonitor: kIOMessageSystemHasPoweredOn");
                monitor.systemDidWakeup();
                std::lock_guard<std::mutex> guard(monitor.m_lock);
                if (monitor.m_bus) {
                    // The inhibitor was given up to let the system sleep; without a new one the
                    // next sleep would not wait for the observers.
                    monitor.m_bus->post([](Bus& b) { b.takeSleepInhibitor(); });
                }
            });
        }
        return 0;
    }

    void scheduleIdleRequest()
    {
        std::chrono::milliseconds period;
        // A period fixed in the timing settings wins. Otherwise logind is asked anew each time, so
        // a changed setting counts from the next round.
        if (const auto fixed = SystemSleepMonitor::timing().idleRequestPeriod) {
            period = *fixed;
        } else {
            period = LogindReplies::idleRequestPeriod(managerProperty(m_bus, "IdleActionUSec").get());
        }
        m_nextIdleRequest = std::chrono::steady_clock::now() + period;
    }

    void wake()
    {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof(one));
    }

    void run()
    {
        for (;;) {
            std::deque<std::function<void(Bus&)>> work;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Checked before the queue is taken, so work still waiting at the stop is dropped.
                if (m_stopping) {
                    return;
                }
                // Taken out in one go, so that the jobs run without m_lock and other threads can
                // post meanwhile.
                work.swap(m_work);
            }
            for (auto& job : work) {
                job(*this);
            }
            // Repeated until nothing is left: messages sd-bus has already read into its own queue
            // no longer make the descriptor readable for poll.
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            if (std::chrono::steady_clock::now() >= m_nextIdleRequest) {
                idleRequest();
                scheduleIdleRequest();
            }
            // A due time already past gives a negative value, which the clamp below turns into 0,
            // as poll takes a negative timeout as no limit. With a period of a day the loop wakes
            // each 60000 ms and finds nothing due.
            const auto untilIdle = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_nextIdleRequest - std::chrono::steady_clock::now());
            pollfd waits[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), 0},
                               {m_wake.get(), POLLIN, 0}};
            ::poll(waits, 2, static_cast<int>(std::clamp<long long>(untilIdle.count(), 0, 60000)));
            // Sets the count back to 0; otherwise poll would return at once from then on. Nothing
            // is lost, as work is queued before its wake-up is sent and the queue is looked at
            // next.
            uint64_t count = 0;
            (void)!::read(m_wake.get(), &count, sizeof(count));
        }
    }

    std::shared_ptr<Life> m_life;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_match = nullptr;
    FUniqueFd m_wake;
    FUniqueFd m_sleepInhibitor;  // bus thread only, once started
    FUniqueFd m_idleInhibitor;
    std::chrono::steady_clock::time_point m_nextIdleRequest;
    std::thread m_thread;
    std::mutex m_lock;  // guards the two below
    std::deque<std::function<void(Bus&)>> m_work;
    bool m_stopping = false;
};

SystemSleepMonitor::Timing SystemSleepMonitor::timing()
{
    return sleepTiming().get();
}

void SystemSleepMonitor::setTiming(const Timing& timing)
{
    sleepTiming().set(timing);
}

SystemSleepMonitor& SystemSleepMonitor::sharedInstance()
{
    static SystemSleepMonitor instance;
    return instance;
}

SystemSleepMonitor::SystemSleepMonitor() : m_life(std::make_shared<Life>())
{
    m_life->monitor = this;
}

SystemSleepMonitor::~SystemSleepMonitor()
{
    {
        // Waits for a job running on another thread; jobs that come later find null and do
        // nothing. The mutex is recursive, so a thread already inside a job can take it again.
        std::lock_guard<std::recursive_mutex> guard(m_life->lock);
        m_life->monitor = nullptr;
    }
    unregisterForIOKitNotifications();
    allowDisplaySleep();
}

// The delayed job holds only the Life, so it may come due after the monitor is gone and then does
// nothing.
void SystemSleepMonitor::later(std::chrono::milliseconds delay, void (*job)(SystemSleepMonitor&))
{
    Platform::PlatMainLoop::postAfter(delay, [life = m_life, job] {
        std::lock_guard<std::recursive_mutex> guard(life->lock);
        if (life->monitor != nullptr) {
            job(*life->monitor);
        }
    });
}

void SystemSleepMonitor::addObserver(const std::shared_ptr<SystemSleepObserver>& observer)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        first = m_observers.empty();
        if (first) {
            m_observers.reserve(2);
        }
    }
    // Outside the lock, because registering takes m_lock itself. A failure is only logged there,
    // and the observer is added all the same.
    if (first) {
        registerForIOKitNotifications();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Compared by pointer: adding the same observer again leaves one entry, so one removal is
    // enough.
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) {
        m_observers.push_back(observer);
    }
}

void SystemSleepMonitor::removeObserver(const std::shared_ptr<SystemSleepObserver>& observer)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = std::find(m_observers.begin(), m_observers.end(), observer);
        // An unknown observer must not reach the check for the last one, or an empty list would
        // count as just emptied.
        if (found == m_observers.end()) {
            return;
        }
        m_observers.erase(found);
        last = m_observers.empty();
    }
    if (last) {
        unregisterForIOKitNotifications();
    }
}

bool SystemSleepMonitor::registerForIOKitNotifications()
{
    auto bus = std::make_unique<Bus>(m_life);
    if (!bus->start()) {
        CNSLog("IORegisterForSystemPower failed\n");
        return false;
    }
    // Declared outside the locked block, so a replaced bus is destroyed, and its thread joined,
    // after m_lock is free.
    std::unique_ptr<Bus> old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        old = std::exchange(m_bus, std::move(bus));
    }
    CNSLog("IORegisterForSystemPower succeded\n");
    return true;
}

void SystemSleepMonitor::unregisterForIOKitNotifications()
{
    std::unique_ptr<Bus> bus;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Moved out under the lock first: nobody can post to this bus any more, and the join in
        // stop() does not keep others waiting for m_lock.
        bus = std::move(m_bus);
    }
    if (bus) {
        bus->stop();
        CNSLog("IODeregisterForSystemPower succeded\n");
    }
}

bool SystemSleepMonitor::registered() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bus != nullptr;
}

void SystemSleepMonitor::idleSleepRequest()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bus) {
        m_bus->post([](Bus& bus) { bus.idleRequest(); });
    }
}

// Works on a copy, so an observer may add or remove observers from its callback without deadlock,
// and each one stays alive until the round is over.
std::vector<std::shared_ptr<SystemSleepObserver>> SystemSleepMonitor::observersCopy() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_observers;
}

bool SystemSleepMonitor::declareUserActivity(const char*)
{
    // User activity on X: the screen saver's idle time starts again and
    // the display is switched on.
    FX11Connection connection;
    // Connecting can take time, so it is done before m_lock is taken.
    const bool opened = connection.open();
    Display* display = connection.display();
    std::lock_guard<std::mutex> guard(m_lock);
    if (!opened) {
        m_activityAssertionID = 0;
        CNSLog("IOPMAssertionDeclareUserActivity failed: %x", static_cast<unsigned>(-1));
        return false;
    }
    XResetScreenSaver(display);
    int eventBase = 0;
    int errorBase = 0;
    if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
        DPMSForceLevel(display, DPMSModeOn);
    }
    // Sends the buffered requests and waits until the server has handled them, before the local
    // connection goes.
    XSync(display, False);
    m_activityAssertionID = m_nextAssertionID++;
    return true;
}

bool SystemSleepMonitor::declareLocalUserActivity()
{
    if (!declareUserActivity("Remote desktop session starting")) {
        return false;
    }
    CNSLog("IOPMAssertionDeclareUserActivity succeeded");
    return true;
}

int SystemSleepMonitor::wakeupDisplayAndPreventSleep()
{
    if (!declareUserActivity("Remote desktop session running")) {
        return -1;
    }
    CNSLog("Wakeup display: DeclareUserActivity succeeded");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set before the delayed job is posted, which gives up when it finds the flag false. If X
        // could not be reached, the flag stays as it was.
        m_preventSleepWanted = true;
    }
    closeScreenSaver();
    later(timing().assertionDelay, [](SystemSleepMonitor& monitor) { monitor.takePreventSleepAssertion(); });
    return 0;
}

void SystemSleepMonitor::takePreventSleepAssertion()
{
    {
        // Sleep was allowed again before the delay ended.
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_preventSleepWanted) {
            return;
        }
    }
    // A repeated request replaces the earlier assertion, so that there is only one to release.
    releaseHeldAssertion();
    // The suspension lasts while the connection that asked for it is open;
    // a server that goes meanwhile ends only that connection.
    auto connection = std::make_unique<FX11Connection>();
    int eventBase = 0;
    int errorBase = 0;
    if (!connection->open() || !XScreenSaverQueryExtension(connection->display(), &eventBase, &errorBase)) {
        CNSLog("IOPMAssertPreventUserIdleDisplaySleep failed with error: %x", static_cast<unsigned>(-1));
        return;
    }
    XScreenSaverSuspend(connection->display(), True);
    XSync(connection->display(), False);
    // Checked a second time, under the same lock as the storing below. If allowDisplaySleep ran
    // while X was being asked, it found no assertion to release, and one stored now would stay.
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_preventSleepWanted) {
        // Allowed meanwhile, from another thread.
        guard.unlock();
        return;
    }
    m_assertion = std::move(connection);
    m_preventSleepAssertionID = m_nextAssertionID++;
    CNSLog("IOPMAssertPreventUserIdleDisplaySleep succeeded with assertionID: %x", m_preventSleepAssertionID);
}

void SystemSleepMonitor::allowDisplaySleep()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Cleared before the release: a job still waiting then stops at its first check, one
        // already talking to X at its second, and one that has stored its assertion is undone
        // below.
        m_preventSleepWanted = false;
    }
    releaseHeldAssertion();
}

void SystemSleepMonitor::releaseHeldAssertion()
{
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taken and zeroed in one step, so two callers cannot release the same assertion; 0 means
        // none is held.
        id = std::exchange(m_preventSleepAssertionID, 0);
    }
    if (id != 0) {
        releasePreventSleepAssertion(id);
    }
}

void SystemSleepMonitor::releasePreventSleepAssertion(uint32_t assertionId)
{
    std::unique_ptr<FX11Connection> connection;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        connection = std::move(m_assertion);
    }
    if (!connection) {
        CNSLog("Allowing display to sleep. Failed with assertionID: %x, error: %x", assertionId, static_cast<unsigned>(-1));
        return;
    }
    // A request is sent only while the server still answers; letting the connection go ends the
    // suspension in either case.
    if (connection->alive()) {
        XScreenSaverSuspend(connection->display(), False);
    }
    connection.reset();
    CNSLog("Allowing display to sleep. Succeeded with assertionID: %x", assertionId);
}

uint32_t SystemSleepMonitor::preventSleepAssertionID() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_preventSleepAssertionID;
}

void SystemSleepMonitor::closeScreenSaver()
{
    later(timing().screenSaverDelay, [](SystemSleepMonitor&) {
        FX11Connection connection;
        if (!connection.open()) {
            return;
        }
        Display* display = connection.display();
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // The pointer's position is needed for the way back, so nothing moves when the query
        // fails, as it does with the pointer on another screen. From 500,400 it goes to 503,398
        // and back.
        if (XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) &&
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask)) {
            // A small movement and back ends a running screen saver.
            XTestFakeMotionEvent(display, -1, x + 3, y - 2, CurrentTime);
            XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
            XSync(display, False);
        }
    });
}

// The first refusal settles it, and the observers after it are not asked.
bool SystemSleepMonitor::canSystemSleep()
{
    bool veto = false;
    for (const auto& observer : observersCopy()) {
        if (!observer->canSystemSleep()) {
            veto = true;
            break;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Three refusals in a row count, the fourth request is allowed whatever the observers say, and
    // the counting starts again. Any allowed request resets it too: after refusals 1 and 2 and a
    // yes, the next refusal is number 1.
    if (veto && m_refusals < 3) {
        ++m_refusals;
        CNSLog("Allowing system to sleep: %s, request: %d", "no", m_refusals);
        return false;
    }
    m_refusals = 0;
    CNSLog("Allowing system to sleep: %s, request: %d", "yes", 0);
    return true;
}

void SystemSleepMonitor::systemWillSleep()
{
    CNSLog("System will sleep");
    // Called one after the other in the order they were added; the bus job releases the delay
    // inhibitor only after the last has returned, so a slow observer uses up the time of the
    // others.
    for (const auto& observer : observersCopy()) {
        observer->systemWillSleep();
    }
}

void SystemSleepMonitor::systemDidWakeup()
{
    CNSLog("System did wakeup");
    for (const auto& observer : observersCopy()) {
        observer->systemDidWakeup();
    }
}

}  // namespace FSpace
