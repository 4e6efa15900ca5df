#pragma once

// A search of the FComSearch family as one blocking call: search() waits
// until the search has ended or the wait time has passed, and the outcome
// (winner and answer, or failure, and the warnings met before a winner)
// stays readable until the next search.
//
// Lock order: an owner may hold its own lock while it takes the result
// lock (the service does), never the other way round. No hook holds the
// result lock while it sets the done signal.

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "FTypeContainer.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

template <class T>
class FComSearchBlocker : public T {
public:
    // Named apart from the search's Warning event, which it would hide.
    struct RecordedWarning {
        int code = 0;
        FGStr<wchar_t> source;   // null when none
        FGStr<wchar_t> message;  // null when none
    };

    explicit FComSearchBlocker(unsigned int waitMs) : m_waitMs(waitMs) {}
    ~FComSearchBlocker() override
    {
        // The request threads call the hooks on this object: let them end
        // before the members they write go.
        T::wait();
    }

    void setWaitTime(unsigned int waitMs)
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        m_waitMs = waitMs;
    }
    unsigned int waitTime()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_waitMs;
    }

    // False, without waiting, while an earlier search still runs. A wait
    // that runs out returns true with no success recorded.
    bool search(const wchar_t* urls) override
    {
        unsigned int waitMs;
        {
            std::lock_guard<std::recursive_mutex> guard(m_resultLock);
            m_succeeded = false;
            m_failureCode = 0;
            m_failureSource = FGStr<wchar_t>();
            m_failureMessage = FGStr<wchar_t>();
            m_content.clear();
            m_warnings.removeAll();
            waitMs = m_waitMs;
        }
        m_done.reset();
        if (!T::search(urls)) {
            return false;
        }
        if (waitMs == 0) {
            pthread_mutex_lock(&m_done.mutex);
            while (!m_done.signalled) {
                pthread_cond_wait(&m_done.cond, &m_done.mutex);
            }
            pthread_mutex_unlock(&m_done.mutex);
        } else {
            fCondTimedWait(m_done, waitMs);
        }
        return true;
    }

    void onSearchCanceled(FComSearch*) override { m_done.set(); }

    // Nothing is supplied: a proxy's 407 fails that candidate.
    void onSearchRequirement(FComSearch*, FGStr<wchar_t>&, bool&) override {}

    void onSearchWarning(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                         const wchar_t* message) override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_resultLock);
            if (!m_succeeded) {
                m_warnings.add(RecordedWarning{code, textOrNull(source), textOrNull(message)});
            }
        }
        T::onSearchWarning(sender, code, nativeError, source, message);
    }

    void onSearchSucceeded(FComSearch*, const wchar_t* url, const unsigned char* content, long length) override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_resultLock);
            m_succeeded = true;
            m_winner = textOrNull(url);
            if (content != nullptr && length > 0) {
                m_content.assign(content, content + length);
            } else {
                m_content.clear();
            }
            m_warnings.removeAll();
        }
        m_done.set();
    }

    void onSearchFailed(FComSearch* sender, int code, int nativeError, const wchar_t* source,
                        const wchar_t* message) override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_resultLock);
            m_succeeded = false;
            m_failureCode = code;
            m_failureSource = textOrNull(source);
            m_failureMessage = textOrNull(message);
        }
        m_done.set();
        T::onSearchFailed(sender, code, nativeError, source, message);
    }

    void onSearchCompleted(FComSearch*, bool) override { m_done.set(); }

    // The outcome, each item read under the result lock.
    bool succeeded()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_succeeded;
    }
    FGStr<wchar_t> winningUrl()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_succeeded ? m_winner : FGStr<wchar_t>();
    }
    std::vector<unsigned char> content()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_content;
    }
    int failureCode()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_failureCode;
    }
    FGStr<wchar_t> failureSource()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_failureSource;
    }
    FGStr<wchar_t> failureMessage()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_failureMessage;
    }
    FList<RecordedWarning> warnings()
    {
        std::lock_guard<std::recursive_mutex> guard(m_resultLock);
        return m_warnings;
    }

    // For an owner that reads several items as one.
    std::recursive_mutex& resultLock() noexcept { return m_resultLock; }

private:
    static FGStr<wchar_t> textOrNull(const wchar_t* text)
    {
        return text != nullptr && text[0] != L'\0' ? FGStr<wchar_t>(text) : FGStr<wchar_t>();
    }

    unsigned int m_waitMs;
    std::recursive_mutex m_resultLock;
    FThreadCondition_T<F_COND_HANDLE> m_done;
    FGStr<wchar_t> m_winner;
    std::vector<unsigned char> m_content;
    bool m_succeeded = false;
    int m_failureCode = 0;
    FGStr<wchar_t> m_failureSource;
    FGStr<wchar_t> m_failureMessage;
    FList<RecordedWarning> m_warnings;
};

}  // namespace FSpace
