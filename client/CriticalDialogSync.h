// The document's connect-timeout clock and the dialogs that stop it. While a
// dialog that stops a session for the user (login, proxy, PIN, session
// error) runs, the bypass flag is set and the clock stands still; when it
// ends, the clock starts again from then, so the timeout counts only the
// time outside those dialogs.
//
// Threads: any. The lock is held only for the short updates, never while a
// dialog runs.
#pragma once
#include <chrono>
#include <mutex>

namespace FSpace::Client {

class CriticalDialogSync {
public:
    using Clock = std::chrono::steady_clock;

    // Sets the bypass flag for its life; when it ends the clock restarts and
    // the flag is cleared, unless another dialog still holds it (a session
    // error may arrive while a login waits).
    class Bypass {
    public:
        explicit Bypass(CriticalDialogSync& sync);
        ~Bypass();
        Bypass(const Bypass&) = delete;
        Bypass& operator=(const Bypass&) = delete;

    private:
        CriticalDialogSync& m_sync;
    };

    bool bypassTimeOut() const;
    // When the connect timeout's clock last started.
    Clock::time_point timeStartedSession() const;
    // A session starts: its clock starts now.
    void restartClock();

private:
    mutable std::mutex m_lock;
    int m_bypassing = 0;
    Clock::time_point m_timeStartedSession = Clock::now();
};

}  // namespace FSpace::Client
