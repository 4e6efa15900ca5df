/*
 * Records what sessions ask of a window manager and answers as a test has scripted. The overridden
 * hooks and the handlers subscribed in the constructor run on the sessions' threads; each appends
 * a record under m_mutex, releases it and then calls changed() to wake waitFor. The test's thread
 * scripts the answers with refuse, accept and destroyedAnswer, and reads the records as copies
 * taken under the same mutex. A script call affects only proposals or destructions that come after
 * it, so it belongs before the action under test.
 */
#include "FRecordingWindowManager.h"

namespace FTest {

using namespace FSpace;

FRecordingWindowManager::FRecordingWindowManager(std::chrono::milliseconds round) : FWindowManager(round)
{
    using Self = FRecordingWindowManager;
    // These three arrive as events and need a subscription; onSetError and the other hooks are
    // virtual overrides and need none.
    DisplayError.add(new DisplayErrorDelegate<Self>(this, &Self::onDisplayError));
    TabWindow.add(new TabWindowDelegate<Self>(this, &Self::onTab));
    ControlSetting.add(new ControlSettingDelegate<Self>(this, &Self::onControl));
}

FRecordingWindowManager::~FRecordingWindowManager()
{
    using Self = FRecordingWindowManager;
    // No session event may reach the hooks of a half-destroyed manager.
    UnregisterAllSessions();
    // The constructor keeps no pointer to its delegates, so a new one naming the same object and
    // method stands for the one to remove. Every add there needs its counterpart here.
    DisplayError.remove(new DisplayErrorDelegate<Self>(this, &Self::onDisplayError));
    TabWindow.remove(new TabWindowDelegate<Self>(this, &Self::onTab));
    ControlSetting.remove(new ControlSettingDelegate<Self>(this, &Self::onControl));
}

// Keeps the low byte of each character and stops at the first null. ASCII comes through unchanged,
// but U+20AC becomes the single byte 0xAC, not UTF-8, so compare only ASCII texts with the result.
std::string FRecordingWindowManager::narrow(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p != 0; ++p) {
        out += static_cast<char>(*p);
    }
    return out;
}

// The kinds form a set: refusing one twice has no further effect, and a single accept undoes it.
void FRecordingWindowManager::refuse(eWindow kind)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refused.insert(kind);
}

void FRecordingWindowManager::accept(eWindow kind)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refused.erase(kind);
}

void FRecordingWindowManager::destroyedAnswer(bool answer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_destroyedAnswer = answer;
}

// The copy lets a test iterate while sessions go on recording. The session and data pointers in it
// are plain addresses and keep nothing alive.
std::vector<FRecordingWindowManager::Proposal> FRecordingWindowManager::proposals() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_proposals;
}

std::vector<FRecordingWindowManager::Destroyed> FRecordingWindowManager::destroyed() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_destroyed;
}

std::vector<FRecordingWindowManager::Error> FRecordingWindowManager::setErrors() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_setErrors;
}

std::vector<FRecordingWindowManager::Error> FRecordingWindowManager::displayErrors() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_displayErrors;
}

std::vector<FRecordingWindowManager::Switch> FRecordingWindowManager::tabs() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_tabs;
}

std::vector<FRecordingWindowManager::Switch> FRecordingWindowManager::controls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_controls;
}

// Drops the records only; the refused kinds and the scripted destruction answer stay in force.
// Counts a test waits for start again from zero.
void FRecordingWindowManager::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_proposals.clear();
    m_destroyed.clear();
    m_setErrors.clear();
    m_displayErrors.clear();
    m_tabs.clear();
    m_controls.clear();
}

// Tests pred at least once, even with a timeout of 0, and once more after the last wait before
// giving up. The call can overrun timeoutMs by one 20 ms wait plus the time pred takes.
bool FRecordingWindowManager::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(m_mutex);
    for (;;) {
        // pred usually calls proposals() or another getter, which locks m_mutex itself, so it must
        // run unlocked. A record made before the lock is taken again wakes nobody; the bounded
        // wait below makes up for that.
        guard.unlock();
        const bool done = pred();
        guard.lock();
        if (done) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // The predicate may read state that changes just after a record.
        m_changed.wait_for(guard, std::chrono::milliseconds(20));
    }
}

void FRecordingWindowManager::changed()
{
    m_changed.notify_all();
}

bool FRecordingWindowManager::onWindowStateChanging(NotifyData& data)
{
    Proposal proposal;
    proposal.kind = data.eWindowType;
    proposal.windowData = data.pWindowData;
    proposal.sessionData = data.pSessionData;
    proposal.session = data.pSession;
    proposal.current = data.current;
    proposal.requested = data.requested;
    proposal.hasData = static_cast<bool>(data.data);
    if (data.data) {
        FGStr<wchar_t> pin;
        // pin stays empty both without exchange data and with data that has no PIN; hasData tells
        // the two apart.
        if (data.data->GetValue(L"PIN", pin)) {
            proposal.pin = narrow(pin);
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The decision and its record share one lock, so a concurrent refuse or accept comes
        // before both or after both.
        proposal.accepted = m_refused.count(data.eWindowType) == 0;
        m_proposals.push_back(proposal);
    }
    changed();
    return proposal.accepted;
}

bool FRecordingWindowManager::onSessionDestroyed(FComExtendedSession* session, void* sessionData)
{
    bool answer = true;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        answer = m_destroyedAnswer;
        m_destroyed.push_back({session, sessionData, answer});
    }
    changed();
    return answer;
}

// Leaves session and sessionData null. onSetError fills them in afterwards, while onDisplayError
// stores the record as it is.
FRecordingWindowManager::Error FRecordingWindowManager::errorOf(const DisplayErrorArg& arg)
{
    Error error;
    error.show = arg.bShow;
    error.action = arg.desc.eAction;
    error.reason = arg.desc.iReason;
    error.code = arg.desc.iCode;
    error.key = narrow(arg.desc.strDescription);
    error.hint = narrow(arg.desc.strHint);
    error.mode = arg.desc.iMode;
    error.text = narrow(arg.strText);
    return error;
}

void FRecordingWindowManager::onSetError(FComExtendedSession* session, const DisplayErrorArg& arg, void* sessionData)
{
    Error error = errorOf(arg);
    error.session = session;
    error.sessionData = sessionData;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_setErrors.push_back(error);
    }
    changed();
}

void FRecordingWindowManager::onDisplayError(FWindowManager*, DisplayErrorArg& arg)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_displayErrors.push_back(errorOf(arg));
    }
    changed();
}

void FRecordingWindowManager::onTab(FWindowManager*, TabWindowArg& arg)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_tabs.push_back({arg.iTab, arg.bVisible});
    }
    changed();
}

void FRecordingWindowManager::onControl(FWindowManager*, ControlSettingArg& arg)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_controls.push_back({arg.iControl, arg.bEnabled});
    }
    changed();
}

}  // namespace FTest
