/*
 * Each AutoUpdateInfo event is copied into a plain UpdateNotice, appended to a list under one
 * mutex, and announced to whoever waits for the ending ones. The constructor registers the handler
 * before it starts the session threads and the destructor stops them before it unregisters, so
 * those threads run only while the handler is in place. A test waits with waitForEnds first and
 * then reads notices or noticesOfKind, which hand out copies.
 */
#pragma once

// The download session as the update tests drive it: a small subclass over
// the scripted packager (the session core never connects here) whose
// AutoUpdateInfo notices are kept in order, and waits on them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FComDownloadSession.h"
#include "FComRecordingTunnel.h"
#include "FComScriptedPackager.h"

namespace FSpace::Testing {

struct UpdateNotice {
    int kind = 0;
    std::wstring text;
    int reason = 0;
    bool hasData = false;
    std::string data;
    int total = 0;
    int received = 0;
};

class UpdateTestSession : public FComDownloadSession {
public:
    static FComSessionComponents components()
    {
        FComSessionComponents made = FComSessionComponents::production();
        made.packager = [](FComTransporter*, FRef<FEncProvider>, bool) {
            return FRef<IFComPackager>(new FComScriptedPackager());
        };
        made.tunnel = [] { return FRef<FComSessionTunnel>(new FComRecordingTunnel()); };
        return made;
    }

    explicit UpdateTestSession(FSessionSettings settings = FSessionSettings())
        : FComDownloadSession(nullptr, nullptr, TFBinary<unsigned char>(), settings, components())
    {
        AutoUpdateInfo.add(new AutoUpdateInfoDelegate<UpdateTestSession>(this, &UpdateTestSession::onAutoUpdateInfo));
        startSessionThreads();
    }
    ~UpdateTestSession() override
    {
        stopSessionThreads();
        // Removal passes a newly built delegate, so it relies on delegates being matched by object
        // and method, not by pointer.
        AutoUpdateInfo.remove(
            new AutoUpdateInfoDelegate<UpdateTestSession>(this, &UpdateTestSession::onAutoUpdateInfo));
    }

    using FComDownloadSession::UpdateDownloadId;

    // Fast packages belong to the data channels; none arrive here.
    void onFastPackageReceived(IFComPackager*, FComFastPackage*) override {}
    void onFastPackageSent(IFComPackager*, FComFastPackage*) override {}

    std::vector<UpdateNotice> notices() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_notices;
    }
    std::vector<UpdateNotice> noticesOfKind(int kind) const
    {
        std::vector<UpdateNotice> out;
        // notices() has already copied the list under the lock, so the filter runs without holding
        // up the handler.
        for (const auto& notice : notices()) {
            if (notice.kind == kind) {
                out.push_back(notice);
            }
        }
        return out;
    }
    // Waits until `count` notices of kinds 3 to 5 (the ends) have come.
    bool waitForEnds(size_t count, int timeoutMs = 30000) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The condition is tested before the first wait too, so ends that came before the call
        // count. A timeout gives false.
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_ends >= count; });
    }

private:
    void onAutoUpdateInfo(FComDownloadSession*, AutoUpdateInfoArg& arg)
    {
        UpdateNotice notice;
        notice.kind = arg.kind;
        notice.text = arg.text.c_str();
        notice.reason = arg.reason;
        notice.hasData = static_cast<bool>(arg.data);
        if (arg.data) {
            // Assigned with an explicit length, so zero bytes inside the data survive. hasData
            // tells a missing buffer from an empty one.
            notice.data.assign(reinterpret_cast<const char*>(arg.data->Data()), static_cast<size_t>(arg.data->Size()));
        }
        notice.total = arg.total;
        notice.received = arg.received;
        std::lock_guard<std::mutex> guard(m_lock);
        m_notices.push_back(notice);
        // Counted under the same lock as the append, so a waiter that sees the count also finds
        // the notices in the list.
        if (arg.kind >= AutoUpdateFinished) {
            ++m_ends;
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<UpdateNotice> m_notices;
    size_t m_ends = 0;
};

inline std::wstring widenText(const std::string& text)
{
    // Each char becomes one wchar_t, which is right for ASCII; a UTF-8 character of two bytes
    // would come out as two wide characters.
    return std::wstring(text.begin(), text.end());
}

}  // namespace FSpace::Testing
