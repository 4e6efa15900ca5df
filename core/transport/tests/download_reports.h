/*
 * Handlers for the five events of a queue copy each event argument into a plain value record and
 * append it to one list, so a test can wait for the outcome and then read it from its own thread.
 * An event passes through its handler into store, which appends the record under the mutex, runs
 * the after hook and then wakes waiting threads. The hook and the proxy settings are read without
 * the mutex, so set them before the download that needs them is queued. The delegates point back
 * at the recorder, which therefore has to outlive the queue it is attached to.
 */
#pragma once

// Records every event of a download queue, in the order raised, and a byte
// stream that keeps every write.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComDownload.h"

namespace downloadtest {

using namespace FSpace;

// Upper bound for a wait, reached only when reports are missing; a passing wait ends as soon as
// the count is there.
inline constexpr auto kWait = std::chrono::seconds(30);

// Keeps only the low byte of each character, which is enough for ASCII text: U+0141 would come out
// as "A" (0x41). Copying stops at the first null character.
inline std::string narrow(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// Widens byte by byte without decoding UTF-8, so pass ASCII. In calls such as
// addDownload(widen(x).c_str()) the pointer is valid only until the end of that statement.
inline std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A byte stream that keeps every write.
class MemoryStream : public FComDownload::ByteStream {
public:
    std::vector<std::string> writes;

    int write(const unsigned char* data, long length, long& count) override
    {
        // A write of zero bytes still adds an entry, so one empty write can be told from no write
        // at all. A negative length is stored as an empty string too.
        writes.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length > 0 ? length : 0));
        count = length;
        return 0;
    }
    int read(unsigned char*, long, long& count) override
    {
        count = 0;
        return 0;
    }
    // The reading side behaves as an empty stream whatever was written: size 0, at both ends, and
    // every read yields 0 bytes.
    long long Size() override { return 0; }
    bool BOS() override { return true; }
    bool EOS() override { return true; }
    long long Position() override { return 0; }
    int moveBegin() override { return 0; }
    int moveEnd() override { return 0; }
    int moveTo(long long) override { return 0; }
    int move(long long) override { return 0; }
    int State() const override { return 0; }
    int close() override { return 0; }
    FStream* clone() override { return new MemoryStream(*this); }
};

// Every report of a queue in order, awaitable.
class Reports {
public:
    // Only the fields that fit the kind are filled; the others keep their defaults.
    struct Report {
        std::string kind;
        int id = 0;
        int code = 0;
        std::string text;
        std::string url;
        std::string content;
        long long size = 0;
        // Completed: whether the argument still held a target stream. ProxyAuth: the cancel flag
        // as it arrived.
        bool streams = false;
        long long total = 0;
        long long received = 0;
    };

    // Attach before queueing, or early events go unrecorded.
    void attach(FComDownload& queue)
    {
        queue.Completed.add(new FComDownload::CompletedDelegate<Reports>(this, &Reports::onCompleted));
        queue.Failed.add(new FComDownload::FailedDelegate<Reports>(this, &Reports::onFailed));
        queue.Rejected.add(new FComDownload::RejectedDelegate<Reports>(this, &Reports::onRejected));
        queue.Progress.add(new FComDownload::ProgessDelegate<Reports>(this, &Reports::onProgress));
        queue.ProxyAuth.add(new FComDownload::ProxyAuthDelegate<Reports>(this, &Reports::onProxyAuth));
    }

    // Called on the worker after a report is stored.
    std::function<void(FComDownload*, const Report&)> after;
    bool cancelProxyAuth = false;
    // Put into the proxy-authentication argument when not empty.
    std::wstring proxyUser;
    std::wstring proxyPassword;

    void onCompleted(FComDownload* sender, FComDownload::CompletedArg& arg)
    {
        Report r;
        r.kind = "Completed";
        r.id = arg.id;
        r.url = narrow(arg.url);
        r.size = arg.size;
        r.streams = arg.target || arg.textTarget;
        if (arg.content) {
            // Copied by length, so zero bytes in a body survive.
            r.content.assign(reinterpret_cast<const char*>(arg.content->Data()), static_cast<size_t>(arg.content->Size()));
        }
        store(sender, r);
    }
    void onFailed(FComDownload* sender, FComDownload::FailedArg& arg) { store(sender, failure("Failed", arg)); }
    void onRejected(FComDownload* sender, FComDownload::FailedArg& arg) { store(sender, failure("Rejected", arg)); }
    void onProgress(FComDownload* sender, FComDownload::ProgressArg& arg)
    {
        Report r;
        r.kind = "Progress";
        r.id = arg.id;
        r.total = arg.total;
        r.received = arg.received;
        store(sender, r);
    }
    void onProxyAuth(FComDownload* sender, FComDownload::ProxyAuthArg& arg)
    {
        Report r;
        r.kind = "ProxyAuth";
        r.id = arg.id;
        // The incoming values are recorded before they are overwritten below, so the report shows
        // what the queue offered; empty credentials read ":".
        r.text = narrow(arg.user) + ":" + narrow(arg.password);
        r.streams = arg.cancel;
        arg.cancel = cancelProxyAuth;
        if (!proxyUser.empty() || !proxyPassword.empty()) {
            arg.user = proxyUser.c_str();
            arg.password = proxyPassword.c_str();
        }
        store(sender, r);
    }

    // Waits until count downloads have been reported (Completed, Failed or Rejected).
    bool waitForReports(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The count runs over the recorder's whole life, so a second download is awaited with 2,
        // not 1. Progress and ProxyAuth events do not count. Returns false on timeout.
        return m_changed.wait_for(guard, kWait, [&] { return m_finals >= count; });
    }
    std::vector<Report> all()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reports;
    }
    std::vector<Report> finals()
    {
        std::vector<Report> out;
        for (const Report& r : all()) {
            if (r.kind == "Completed" || r.kind == "Failed" || r.kind == "Rejected") {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<Report> of(const std::string& kind)
    {
        std::vector<Report> out;
        for (const Report& r : all()) {
            if (r.kind == kind) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    static Report failure(const char* kind, FComDownload::FailedArg& arg)
    {
        Report r;
        r.kind = kind;
        r.id = arg.id;
        r.code = arg.code;
        r.text = narrow(arg.text);
        return r;
    }
    void store(FComDownload* sender, const Report& r)
    {
        {
            // The lock is released before the hook runs, because the hook may cause another event
            // on the same thread; that event enters store again and would deadlock on this mutex.
            std::lock_guard<std::mutex> guard(m_lock);
            m_reports.push_back(r);
            if (r.kind == "Completed" || r.kind == "Failed" || r.kind == "Rejected") {
                ++m_finals;
            }
        }
        if (after) {
            after(sender, r);
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
    size_t m_finals = 0;
};

}  // namespace downloadtest
