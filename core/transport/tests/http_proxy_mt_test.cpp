#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "ProxyCallback.h"

using namespace FSpace;
using FSpace::Testing::ProxyCallback;

namespace {

TEST(ProxySelectionMtTest, Concurrent407sAskTheCallbackOnce)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::fixedProxy(L"px", 3128, L"old", L"refused"));
    callback.setPasswordSource(ProxyCallback::sequence({{L"new", L"accepted"}, {L"newer", L"unwanted"}}));

    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> granted{0};
    std::atomic<int> gotNew{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Every request read the same saved credentials before its 407.
            sProxyUser credentials;
            FComProxyConfig::getSavedPassword(credentials);
            sProxyData proxy;
            proxy.host = L"px";
            proxy.port = 3128;
            start.arrive_and_wait();
            if (FComProxyConfig::RequestPassword(proxy, credentials)) {
                ++granted;
            }
            if (std::wstring(credentials.user.c_str()) == L"new" && std::wstring(credentials.password.c_str()) == L"accepted") {
                ++gotNew;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_EQ(granted.load(), kThreads);
    EXPECT_EQ(gotNew.load(), kThreads);
}

TEST(ProxySelectionMtTest, ReadersSeeWholeConfigurations)
{
    ProxyCallback callback;
    FProxySettings::sConfig a = ProxyCallback::fixedProxy(L"alpha", 1, L"ua", L"pa");
    FProxySettings::sConfig b = ProxyCallback::fixedProxy(L"bravo", 2, L"ub", L"pb");
    b.useHttpsProxy = false;
    callback.install(a);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                sProxyData proxy;
                FGStr<wchar_t> text;
                FComProxyConfig::getCurlProxyServerString(L"http://h/x", proxy, text);
                const std::wstring t = text.c_str();
                if (t != L"alpha:1" && t != L"bravo:2") {
                    ++mixed;
                }
                sProxyUser user;
                FComProxyConfig::getSavedPassword(user);
                const std::wstring u = std::wstring(user.user.c_str()) + L":" + user.password.c_str();
                if (u != L"ua:pa" && u != L"ub:pb") {
                    ++mixed;
                }
                FComProxyConfig::isProxyUsed(L"https://h/x");
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        callback.install(i % 2 ? a : b);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(mixed.load(), 0);
}

TEST(ProxySelectionMtTest, ConcurrentAutomaticLookupsAskOncePerPrefix)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::automatic());
    callback.answerPrefix(L"http://mt-cache.test", L"px", 8080);
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            sProxyData proxy;
            FGStr<wchar_t> text;
            const std::wstring url = L"http://mt-cache.test/path" + std::to_wstring(i);
            if (FComProxyConfig::getCurlProxyServerString(url.c_str(), proxy, text) && std::wstring(text.c_str()) == L"px:8080") {
                ++right;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(right.load(), kThreads);
    EXPECT_EQ(callback.proxyCalls(), 1);
}

}  // namespace
