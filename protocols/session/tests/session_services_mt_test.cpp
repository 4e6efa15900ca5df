// Setting reads registered and removed on two threads while their replies
// arrive on the receive thread, and the granted role read while log-in
// replies replace it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Tallies shared by the delegates of one test. They are atomic because the loader thread creates
// delegates while replies call them on the receive thread, and a delegate may end on a different
// thread from the one that made it.
struct Counters {
    std::atomic<int> made{0};
    std::atomic<int> calls{0};
    std::atomic<int> deaths{0};
};

// Holds the tallies by reference, so they must outlive the session that owns the delegates. A copy
// made through clone() also runs the constructor and raises made.
class CountingDelegate : public S::SettingDelegate {
public:
    explicit CountingDelegate(Counters& counters) : m_counters(counters) { ++m_counters.made; }
    ~CountingDelegate() override { ++m_counters.deaths; }
    int ParamCount() const override { return 3; }
    bool operator!() const override { return false; }
    void* Object() const override { return nullptr; }
    void operator()(S*, const wchar_t* key, const wchar_t*) const override
    {
        // The key arrives folded: a torn or freed one would not read back so.
        EXPECT_EQ(key[0], L'k');
        ++m_counters.calls;
    }
    CountingDelegate* clone() const override { return new CountingDelegate(m_counters); }
    bool operator==(const S::SettingDelegate& other) const override { return &other == this; }

private:
    Counters& m_counters;
};

// Mixed case and a trailing star: the replies below carry lower-case keys, so K1 has to be matched
// by its folded form and k2* as a pattern.
const wchar_t* const Names[] = {L"k0", L"K1", L"k2*", L"k3"};

TEST(SettingReadsThreads, RegisterAndUnregisterWhileRepliesArrive)
{
    // Declared outside the inner block so that delegates still pending when the session ends can
    // count their deaths here.
    Counters counters;
    {
        ScriptedSession s = makeScriptedSession(shortTiming(600000));
        s.session->setIdentity(1, 2, 3);
        s.session->updateState(S::StateOnline);
        constexpr int rounds = 400;
        std::thread loader([&] {
            for (int i = 0; i < rounds; ++i) {
                std::unique_ptr<S::SettingDelegate> delegate(new CountingDelegate(counters));
                EXPECT_TRUE(s.session->loadSetting(Names[i % 4], delegate));
                // The session has taken ownership: the caller's pointer comes back empty.
                EXPECT_EQ(delegate.get(), nullptr);
            }
        });
        std::thread remover([&] {
            for (int i = 0; i < rounds; ++i) {
                // Starts one name ahead of the loader's sequence, so the two threads keep crossing
                // on the same four names in no fixed order.
                s.session->unregisterSettingDelegateFor(Names[(i + 1) % 4], nullptr);
            }
        });
        for (int i = 0; i < rounds; ++i) {
            // For i = 2 and 10 the key is k2x, which equals no registered name and fits only k2*;
            // for i = 6 it is plain k2.
            const std::string key = "k" + std::to_string(i % 4) + (i % 8 == 2 ? "x" : "");
            s.packager->deliver(makeFrame("<SessionLoadSettingReply><base><bSuccess>true</bSuccess></base><strKey>" +
                                          key + "</strKey><strSetting>v</strSetting></SessionLoadSettingReply>"));
        }
        loader.join();
        remover.join();
        s.packager->waitIdle();
        // Exactly 400, one per loadSetting call: the session keeps the delegate it was given and
        // clones none.
        EXPECT_EQ(counters.made.load(), rounds);
    }
    // Every delegate ended once: by a reply, by unregistering or with the session.
    EXPECT_EQ(counters.deaths.load(), counters.made.load());
}

TEST(LoginThreads, TheGrantedRoleIsNeverReadHalfWritten)
{
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    // Two roles that differ in every member the check reads.
    const std::string first = "<LoginUserReply><base><bSuccess>true</bSuccess></base><role><strRolename>"
                              "first-role-with-a-long-name</strRolename><bAllowSupport>true</bAllowSupport>"
                              "<iMaxParallelSessions>1</iMaxParallelSessions></role></LoginUserReply>";
    const std::string second = "<LoginUserReply><base><bSuccess>true</bSuccess></base><role><strRolename>"
                               "second</strRolename><bAllowSupport>false</bAllowSupport>"
                               "<iMaxParallelSessions>2</iMaxParallelSessions></role></LoginUserReply>";
    std::atomic<bool> done{false};
    std::thread reader([&] {
        int seen = 0;
        // The second condition keeps the reader going until it has checked at least one role, even
        // if the deliveries finish before it first gets one.
        while (!done.load() || seen == 0) {
            // A fresh role on each pass, so no member is left over from an earlier read.
            Structs::Role role;
            if (!s.session->getLoginRole(role)) {
                continue;
            }
            ++seen;
            const std::wstring name = role.strRolename.Value().c_str();
            // The name decides what the other members must be: the first name together with a
            // limit of 2 would be a mix of two replies.
            if (name == L"first-role-with-a-long-name") {
                EXPECT_TRUE(role.bAllowSupport.Value());
                EXPECT_EQ(role.iMaxParallelSessions.Value(), 1);
            } else {
                EXPECT_EQ(name, L"second");
                EXPECT_FALSE(role.bAllowSupport.Value());
                EXPECT_EQ(role.iMaxParallelSessions.Value(), 2);
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        s.packager->deliver(makeFrame(i % 2 == 0 ? first : second));
    }
    // The reader runs until the replies have been worked through; done must be set before the
    // join, or its loop would not end.
    s.packager->waitIdle();
    done.store(true);
    reader.join();
    EXPECT_TRUE(s.session->isLoggedIn());
}

}  // namespace
