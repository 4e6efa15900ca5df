#pragma once

// A window manager that records every proposal and hook call and the three
// events it raises, and accepts or refuses proposals per window kind as a
// test scripts it. Safe to read from the test's thread while sessions raise
// events on theirs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FWindowManager.h"

namespace FTest {

class FRecordingWindowManager : public FSpace::FWindowManager {
public:
    struct Proposal {
        FSpace::eWindow kind = FSpace::ewNone;
        void* windowData = nullptr;
        void* sessionData = nullptr;
        FSpace::FComExtendedSession* session = nullptr;
        FSpace::sWindowState current;
        FSpace::sWindowState requested;
        bool hasData = false;
        // The exchange data's "PIN", when it holds one.
        std::string pin;
        bool accepted = false;
    };
    struct Destroyed {
        FSpace::FComExtendedSession* session = nullptr;
        void* sessionData = nullptr;
        bool result = false;
    };
    struct Error {
        FSpace::FComExtendedSession* session = nullptr;
        void* sessionData = nullptr;
        bool show = false;
        int action = 0;
        int reason = 0;
        int code = 0;
        std::string key;
        std::string hint;
        int mode = 0;
        std::string text;
    };
    struct Switch {
        int number = 0;
        bool value = false;
    };

    explicit FRecordingWindowManager(std::chrono::milliseconds round = DefaultRound);
    ~FRecordingWindowManager() override;

    // --- Script ----------------------------------------------------------------
    // Proposals for these kinds are refused; all others accepted.
    void refuse(FSpace::eWindow kind);
    void accept(FSpace::eWindow kind);
    // What onSessionDestroyed answers (true unless set).
    void destroyedAnswer(bool answer);

    // --- Records -----------------------------------------------------------------
    std::vector<Proposal> proposals() const;
    std::vector<Destroyed> destroyed() const;
    // onSetError calls (session set) and DisplayError events (session null).
    std::vector<Error> setErrors() const;
    std::vector<Error> displayErrors() const;
    std::vector<Switch> tabs() const;
    std::vector<Switch> controls() const;
    void clear();

    // Waits, woken by every record, until pred holds; false after timeoutMs.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000) const;

    static std::string narrow(const FSpace::FGStr<wchar_t>& text);

protected:
    bool onWindowStateChanging(NotifyData& data) override;
    bool onSessionDestroyed(FSpace::FComExtendedSession* session, void* sessionData) override;
    void onSetError(FSpace::FComExtendedSession* session, const DisplayErrorArg& arg, void* sessionData) override;

private:
    void onDisplayError(FSpace::FWindowManager*, DisplayErrorArg& arg);
    void onTab(FSpace::FWindowManager*, TabWindowArg& arg);
    void onControl(FSpace::FWindowManager*, ControlSettingArg& arg);
    static Error errorOf(const DisplayErrorArg& arg);
    void changed();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::set<int> m_refused;
    bool m_destroyedAnswer = true;
    std::vector<Proposal> m_proposals;
    std::vector<Destroyed> m_destroyed;
    std::vector<Error> m_setErrors;
    std::vector<Error> m_displayErrors;
    std::vector<Switch> m_tabs;
    std::vector<Switch> m_controls;
};

}  // namespace FTest
