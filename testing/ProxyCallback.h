#pragma once

// A scripted stand-in for the session bridge's proxy settings object: it
// installs a proxy configuration with itself as the callback, answers
// automatic-configuration lookups per URL prefix, hands out credentials from
// a scripted password source, and counts its calls.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FComProxy.h"

namespace FSpace::Testing {

class ProxyCallback : public FComProxyCallback {
public:
    // Gives the credentials to offer for a proxy, or false to refuse.
    using PasswordSource = std::function<bool(const sProxyData& proxy, sProxyUser& user)>;

    ProxyCallback() = default;
    // Uninstalls itself: the configuration only borrows the callback.
    ~ProxyCallback();
    ProxyCallback(const ProxyCallback&) = delete;
    ProxyCallback& operator=(const ProxyCallback&) = delete;

    // FComProxyConfig::initializeProxyUsage(config, this).
    void install(const FProxySettings::sConfig& config);
    // One fixed proxy for both schemes with the given saved credentials.
    static FProxySettings::sConfig fixedProxy(const wchar_t* host, unsigned short port, const wchar_t* user = nullptr,
                                              const wchar_t* password = nullptr);
    // Automatic configuration with the given saved credentials.
    static FProxySettings::sConfig automatic(const wchar_t* user = nullptr, const wchar_t* password = nullptr);

    // onRequestProxy answers for a prefix; any other prefix gets false.
    void answerPrefix(const std::wstring& prefix, const wchar_t* host, unsigned short port);
    void refusePrefix(const std::wstring& prefix);

    void setPasswordSource(PasswordSource source);
    // Always these credentials.
    static PasswordSource fixedPassword(const wchar_t* user, const wchar_t* password);
    // Always false.
    static PasswordSource refusing();
    // These in order, then false.
    static PasswordSource sequence(std::vector<std::pair<std::wstring, std::wstring>> answers);

    int proxyCalls() const { return m_proxyCalls.load(); }
    int userCalls() const { return m_userCalls.load(); }
    std::vector<std::wstring> askedUrls() const;
    std::vector<std::wstring> askedProxyHosts() const;

    bool onRequestProxy(const wchar_t* url, sProxyData& proxy, sProxyUser& user) override;
    bool onRequestProxyUser(const sProxyData& proxy, sProxyUser& user) override;

private:
    struct Answer {
        bool found = false;
        std::wstring host;
        unsigned short port = 0;
    };

    mutable std::mutex m_lock;
    std::map<std::wstring, Answer> m_answers;
    PasswordSource m_passwords;
    std::vector<std::wstring> m_askedUrls;
    std::vector<std::wstring> m_askedProxyHosts;
    std::atomic<int> m_proxyCalls{0};
    std::atomic<int> m_userCalls{0};
};

}  // namespace FSpace::Testing
