/*
 * Hands out proxy answers that were set beforehand and records the questions it gets. install()
 * registers the object with a config, which fixedProxy() or automatic() can build;
 * onRequestProxy() then looks the URL up in the answer table, and onRequestProxyUser() passes the
 * question on to the password source. The table, the source and both lists of questions are
 * guarded by m_lock, while the call counters are atomics and need no lock.
 */
#include "ProxyCallback.h"

#include <memory>

namespace FSpace::Testing {

ProxyCallback::~ProxyCallback()
{
    // A default config goes in too, so the settings from install() are replaced along with the
    // callback. The call is made even if install() never ran.
    FComProxyConfig::initializeProxyUsage(FProxySettings::sConfig(), nullptr);
}

void ProxyCallback::install(const FProxySettings::sConfig& config)
{
    FComProxyConfig::initializeProxyUsage(config, this);
}

FProxySettings::sConfig ProxyCallback::fixedProxy(const wchar_t* host, unsigned short port, const wchar_t* user,
                                                  const wchar_t* password)
{
    FProxySettings::sConfig config;
    config.useHttpProxy = true;
    config.httpProxyHost = host;
    config.httpProxyPort = port;
    config.useHttpsProxy = true;
    config.httpsProxyHost = host;
    config.httpsProxyPort = port;
    config.savedUser.user = user;
    config.savedUser.password = password;
    return config;
}

FProxySettings::sConfig ProxyCallback::automatic(const wchar_t* user, const wchar_t* password)
{
    FProxySettings::sConfig config;
    config.useAutoConfig = true;
    config.savedUser.user = user;
    config.savedUser.password = password;
    return config;
}

void ProxyCallback::answerPrefix(const std::wstring& prefix, const wchar_t* host, unsigned short port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A null host is stored as an empty one and still counts as found. A later call for the same
    // key replaces the answer, whether it was one or a refusal.
    m_answers[prefix] = Answer{true, host ? host : L"", port};
}

void ProxyCallback::refusePrefix(const std::wstring& prefix)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[prefix] = Answer{};
}

void ProxyCallback::setPasswordSource(PasswordSource source)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_passwords = std::move(source);
}

ProxyCallback::PasswordSource ProxyCallback::fixedPassword(const wchar_t* user, const wchar_t* password)
{
    // The lambda outlives the arguments, so it holds copies; a null pointer must not reach the
    // std::wstring constructor and becomes empty text.
    std::wstring u = user ? user : L"";
    std::wstring p = password ? password : L"";
    return [u, p](const sProxyData&, sProxyUser& out) {
        out.user = u.c_str();
        out.password = p.c_str();
        return true;
    };
}

ProxyCallback::PasswordSource ProxyCallback::refusing()
{
    return [](const sProxyData&, sProxyUser&) { return false; };
}

ProxyCallback::PasswordSource ProxyCallback::sequence(std::vector<std::pair<std::wstring, std::wstring>> answers)
{
    // onRequestProxyUser() copies the source on each call, so the position lives behind a shared
    // pointer and advances for all the copies. With two answers, calls one and two return them,
    // and call three finds 2 >= 2 and refuses.
    auto state = std::make_shared<std::pair<std::vector<std::pair<std::wstring, std::wstring>>, size_t>>(std::move(answers), 0);
    return [state](const sProxyData&, sProxyUser& out) {
        if (state->second >= state->first.size()) {
            return false;
        }
        const auto& next = state->first[state->second++];
        out.user = next.first.c_str();
        out.password = next.second.c_str();
        return true;
    };
}

std::vector<std::wstring> ProxyCallback::askedUrls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_askedUrls;
}

std::vector<std::wstring> ProxyCallback::askedProxyHosts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_askedProxyHosts;
}

bool ProxyCallback::onRequestProxy(const wchar_t* url, sProxyData& proxy, sProxyUser&)
{
    ++m_proxyCalls;
    std::lock_guard<std::mutex> guard(m_lock);
    const std::wstring key = url ? url : L"";
    m_askedUrls.push_back(key);
    // The lookup compares whole strings: an answer stored for "ab" is not found for "abc". A
    // refused key and an unknown one both return false and leave proxy untouched.
    auto it = m_answers.find(key);
    if (it == m_answers.end() || !it->second.found) {
        return false;
    }
    proxy.host = it->second.host.c_str();
    proxy.port = it->second.port;
    return true;
}

bool ProxyCallback::onRequestProxyUser(const sProxyData& proxy, sProxyUser& user)
{
    ++m_userCalls;
    PasswordSource source;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_askedProxyHosts.push_back(proxy.host.c_str());
        // The source is copied under the lock but called after its release, so it may itself call
        // methods that take m_lock, which is not recursive. An unset source refuses, since calling
        // an empty std::function would throw.
        source = m_passwords;
    }
    return source ? source(proxy, user) : false;
}

}  // namespace FSpace::Testing
