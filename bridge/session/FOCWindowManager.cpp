/*
 * Carries notices from the core window manager up to the user interface and window requests down
 * to it. A hook of window_manager finds the session's number, packs a state change or error into a
 * dictionary, locks its weak facade and calls a handle method, which locks the weak delegate in
 * turn; if either is gone, the notice is dropped. Requests take the core session out of the
 * FOCSession and go to the core manager. The hooks share m_numbers, so that a session's end can
 * still be reported under its last nonzero number.
 */
#include "FOCWindowManager.h"

#include "CNSLog.h"
#include "FOCSession.h"

namespace FSpace {

namespace {

// The number the server gave the session (0 before it was opened or joined).
int32_t numberOfSession(FComExtendedSession* session)
{
    return session != nullptr ? session->SessionId().iSessionId : 0;
}

}  // namespace

// --- window_manager ------------------------------------------------------------------

window_manager::window_manager(const std::weak_ptr<FOCWindowManager>& facade, std::chrono::milliseconds round)
    : FWindowManager(round), m_facade(facade)
{
}

// Done here and not left to the base destructor: after this body m_facade and m_numbers are
// destroyed, and a virtual call would reach the base class's hooks.
window_manager::~window_manager()
{
    // No session event may reach the hooks while the object goes.
    UnregisterAllSessions();
}

bool window_manager::RegisterFOCSession(FComExtendedSession* session, FOCSession* facade)
{
    return RegisterSession(session, facade);
}

bool window_manager::ReplaceFOCSession(FComExtendedSession* oldSession, FComExtendedSession* newSession,
                                       FOCSession* facade)
{
    return ReplaceSession(oldSession, newSession, facade);
}

bool window_manager::stateDictionary(const NotifyData& data, int32_t sessionId, FOCDictionary& out)
{
    // A requested 0 leaves the field as it is, so the current value stands in. With requested
    // visibility 0 and access 2 over current 1 and 1, the result is 1 and 2.
    const int32_t visibility = data.requested.iVisibility != 0 ? data.requested.iVisibility : data.current.iVisibility;
    const int32_t access = data.requested.iBlocking != 0 ? data.requested.iBlocking : data.current.iBlocking;
    if (visibility == 0 || access == 0) {
        return false;
    }
    out = FOCDictionary{{"windowType", int64_t{data.eWindowType}},
                        {"windowVisibility", int64_t{visibility}},
                        {"windowAccess", int64_t{access}},
                        {"sessionId", int64_t{sessionId}}};
    // Only the PIN window carries its text; the others have none to show.
    if (data.eWindowType == ewPin) {
        // Stands when the proposal has no data or no PIN value in it.
        std::string extra = "NOPIN";
        FGStr<wchar_t> pin;
        if (data.data && data.data->GetValue(L"PIN", pin)) {
            extra = focText(pin.c_str());
        }
        out.emplace("windowExtraData", extra);
    }
    return true;
}

FOCDictionary window_manager::errorDictionary(const DisplayErrorArg& arg)
{
    // An error without a description shows its number instead: code 5 gives the text "5".
    const std::string key = focText(arg.desc.strDescription.c_str());
    return FOCDictionary{{"ErrorText", key.empty() ? std::to_string(arg.desc.iCode) : key},
                         {"Reason", int64_t{arg.desc.iReason}},
                         {"Code", int64_t{arg.desc.iCode}}};
}

int32_t window_manager::numberOf(FComExtendedSession* session)
{
    // The session is asked before the lock is taken. A nonzero answer is remembered; for 0 the map
    // is consulted, so a session last seen as 7 is still 7 after its leave. A null session, or one
    // not seen with a number before, gives 0.
    const int32_t number = numberOfSession(session);
    std::lock_guard<std::mutex> guard(m_numbersLock);
    if (number != 0) {
        m_numbers[session] = number;
        return number;
    }
    const auto known = m_numbers.find(session);
    return known != m_numbers.end() ? known->second : 0;
}

bool window_manager::onWindowStateChanging(NotifyData& data)
{
    const int32_t number = numberOf(data.pSession);
    FOCDictionary state;
    if (!stateDictionary(data, number, state)) {
        return false;
    }
    // The facade also hears of login changes, which are then refused. Its absence does not alter
    // the answer.
    if (const auto facade = m_facade.lock()) {
        facade->handleWindowStateChanged_forSession(state, number);
    }
    // The login window stays the core's own: its change is always refused.
    return data.eWindowType != ewLogin;
}

bool window_manager::onSessionDestroyed(FComExtendedSession* session, void*)
{
    // Must come before the erase: the core's own number may already be 0, and the map then holds
    // the last copy.
    const int32_t number = numberOf(session);
    {
        std::lock_guard<std::mutex> guard(m_numbersLock);
        // The key is a bare address: left in place, the entry could lend its number to a later
        // session allocated there.
        m_numbers.erase(session);
    }
    // A session that ends with a join error is forgotten above but not reported as destroyed.
    if (session != nullptr && session->LastJoinError() == 0) {
        if (const auto facade = m_facade.lock()) {
            facade->handleSessionDestroyed_instance(number, session);
        }
    }
    return true;
}

void window_manager::onSetError(FComExtendedSession* session, const DisplayErrorArg& arg, void*)
{
    if (arg.desc.iMode != FErrorController::dkNone) {
        return;
    }
    if (const auto facade = m_facade.lock()) {
        facade->handleSessionError_forSession(errorDictionary(arg), numberOf(session));
    }
}

// --- FOCWindowManager ------------------------------------------------------------------

FOCWindowManager::FOCWindowManager(const std::weak_ptr<FOCWindowManagerDelegate>& delegate) : m_delegate(delegate) {}

FOCWindowManager::~FOCWindowManager() = default;

std::shared_ptr<FOCWindowManager> FOCWindowManager::windowManagerFor(
    const std::weak_ptr<FOCWindowManagerDelegate>& delegate)
{
    const std::chrono::milliseconds round = FOCBridgeTiming::current().windowManagerRound;
    // The facade comes first because window_manager needs a weak pointer to it, and none exists
    // until a shared_ptr owns the object. The private constructor rules out make_shared.
    std::shared_ptr<FOCWindowManager> facade(new FOCWindowManager(delegate));
    facade->m_refWndMgr = FRef<window_manager>(new window_manager(facade, round));
    return facade;
}

bool FOCWindowManager::showWindow_forSession_userData(int32_t kind, const std::shared_ptr<FOCSession>& session,
                                                      void* userData)
{
    const FReference<FComExtendedSession> core = session ? session->getFComSession() : nullptr;
    if (!core || !m_refWndMgr) {
        return false;
    }
    return m_refWndMgr->ShowWindow(core.get(), userData, static_cast<eWindow>(kind), FRef<FWindowExchangeData>());
}

bool FOCWindowManager::closeWindow_forSession(int32_t kind, const std::shared_ptr<FOCSession>& session)
{
    const FReference<FComExtendedSession> core = session ? session->getFComSession() : nullptr;
    if (!core || !m_refWndMgr) {
        return false;
    }
    return m_refWndMgr->CloseWindow(core.get(), static_cast<eWindow>(kind));
}

void FOCWindowManager::remoteAccessWasRejected()
{
    if (m_refWndMgr) {
        m_refWndMgr->remoteAccessWasRejected();
    }
}

void FOCWindowManager::applyPermissions()
{
    if (m_refWndMgr) {
        m_refWndMgr->applyPermissions();
    }
}

void FOCWindowManager::handleWindowStateChanged_forSession(const FOCDictionary& state, int32_t)
{
    if (const auto delegate = m_delegate.lock()) {
        delegate->windowManager_stateChanged(shared_from_this(), state);
    }
}

void FOCWindowManager::handleSessionError_forSession(const FOCDictionary& error, int32_t)
{
    if (const auto delegate = m_delegate.lock()) {
        delegate->windowManager_error(shared_from_this(), error);
    }
}

void FOCWindowManager::handleSessionDestroyed_instance(int32_t sessionId, FComExtendedSession* session)
{
    // The pointer serves the log only and is not dereferenced; the delegate knows the session by
    // its number.
    CNSLog("Session destroyed: %d (%p)", sessionId, static_cast<void*>(session));
    if (const auto delegate = m_delegate.lock()) {
        delegate->windowManager_sessionDestroyed(shared_from_this(), sessionId);
    }
}

}  // namespace FSpace
