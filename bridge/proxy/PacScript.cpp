/*
 * Fetches one script with libcurl on a thread of its own and hands the result to the threads that
 * wait for it. The constructor starts the thread, which downloads into a local buffer and
 * publishes the outcome once under the lock. Waiters are then woken and copy the script out.
 * Destruction raises a stop flag that the transfer's progress callback reads, then joins the
 * thread.
 */
#include "PacScript.h"

#include <curl/curl.h>

#include "CNSLog.h"
#include "FComHttp.h"
#include "FComHttpCurl.h"

namespace Tal {

namespace {

struct Download {
    std::string body;
    bool tooLarge = false;
    const std::atomic<bool>* stop = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* context)
{
    auto* download = static_cast<Download*>(context);
    const size_t bytes = size * count;
    // Checked before appending, so body never grows past MaxBytes. Returning 0 for a non-empty
    // block makes libcurl abort the transfer, and tooLarge tells the log why.
    if (download->body.size() + bytes > PacScript::MaxBytes) {
        download->tooLarge = true;
        return 0;
    }
    download->body.append(data, bytes);
    return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero result makes libcurl abort the transfer.
    return static_cast<Download*>(context)->stop->load() ? 1 : 0;
}

}  // namespace

PacScript::PacScript(std::string url, std::chrono::milliseconds limit) : m_url(std::move(url))
{
    // Started in the body, when all members are initialised, since run uses them through this.
    m_thread = std::thread([this, limit] { run(limit); });
}

PacScript::~PacScript()
{
    m_stop = true;
    if (m_thread.joinable()) {
        // The thread uses this object's members, so they must not be destroyed before it has
        // ended.
        m_thread.join();
    }
}

bool PacScript::await(std::chrono::milliseconds limit, std::string& script) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate handles spurious wakeups and a download that finished before the call, which
    // returns at once.
    if (!m_done.wait_for(guard, limit, [this] { return m_finished; }) || !m_ok) {
        return false;
    }
    script = m_script;
    return true;
}

void PacScript::run(std::chrono::milliseconds limit)
{
    Download download;
    download.stop = &m_stop;
    // Stays in place when no handle can be created, so that case is reported as a failure too.
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    if (CURL* easy = curl_easy_init()) {
        curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
        // Keeps libcurl from using signals for timeouts, which is unsuitable off the main thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // A server may redirect to another server, never into local files.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The script decides about proxies; it is never fetched through one.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        // Refuses early when the size is announced; collect counts the bytes that really arrive.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxBytes));
        // An HTTP status of 400 or above becomes an error, so an error page is not taken for a
        // script.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &download);
        // libcurl calls the progress function only when this is switched off.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &download);
        FSpace::setCurlCaOptions(easy);
        code = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
    }
    const bool ok = code == CURLE_OK;
    if (!ok) {
        if (download.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            CNSLog("Proxy auto-config script from %s is larger than %zu bytes", m_url.c_str(), MaxBytes);
        } else {
            CNSLog("Failed to load proxy auto-config script from %s: %s (%ld)", m_url.c_str(),
                   curl_easy_strerror(code), status);
        }
    }
    // Failure is published as well, so waiters return without using up their limit.
    std::lock_guard<std::mutex> guard(m_lock);
    m_finished = true;
    m_ok = ok;
    if (ok) {
        m_script = std::move(download.body);
    }
    m_done.notify_all();
}

}  // namespace Tal
