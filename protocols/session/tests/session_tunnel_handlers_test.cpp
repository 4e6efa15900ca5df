// The session's answers to its tunnel's breaks: a broken direct link falls
// back to forwarding and resends; a fast tunnel that breaks once accepted
// ends the session; other breaks change nothing.

#include <gtest/gtest.h>

#include "FComMessage.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Each case joins a fresh session, raises one ConnectionBroken on its tunnel, then compares the
// forwarding calls and disconnects with the expected lists.
TEST(SessionTunnelHandlers, BreaksByConnectionKind)
{
    struct Case {
        const char* name;
        bool fastTunnel;  // the join named a relay that accepted
        int type;
        int error;
        // Only calls starting with setDataForwarding are compared; others are ignored.
        std::vector<std::string> tunnelCalls;
        bool disconnects;
    };
    const Case cases[] = {
        {"a broken direct link falls back to forwarding", false, 1, -1, {"setDataForwarding 1"}, false},
        {"an accepted fast tunnel that closes ends the session", true, 2, -1, {}, true},
        {"a refusal while connecting is left to the waiting join", true, 2, 7, {}, false},
        {"a fast-tunnel break without an accepted tunnel changes nothing", false, 2, -1, {}, false},
        {"a break of no connection changes nothing", false, 0, -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten minutes between keep-alives keeps timer traffic out of the run.
        ScriptedSession s = makeScriptedSession(shortTiming(600000), TFBinary<unsigned char>());
        // Scripted before the join reply arrives, because that reply is what starts the connect.
        s.tunnel->scriptFastTunnel(true);
        s.session->setIdentity(4711, 0, 0);
        s.session->updateState(S::StateJoining);
        const std::string relay = c.fastTunnel ? "<strFastTunnelServer>127.0.0.1</strFastTunnelServer>"
                                                 "<iFastTunnelPort>5555</iFastTunnelPort>"
                                               : "";
        s.packager->deliver(makeFrame("<SessionConnectReply><base><bSuccess>true</bSuccess></base><iClientId>2"
                                      "</iClientId>" +
                                      relay + "</SessionConnectReply>"));
        s.packager->waitIdle();
        if (c.fastTunnel) {
            // The connect runs on its own thread; the tunnel notice ends it.
            ASSERT_TRUE(s.packager->waitForSent(1, 20000));
        }
        // Makes sure the setup reached the state the case needs before the break is raised.
        ASSERT_EQ(s.session->FastTunnelConnected(), c.fastTunnel);
        if (!c.fastTunnel) {
            // Switched off first, so falling back has something to turn on again.
            s.tunnel->setDataForwarding(false);
        }
        // Drops the setup calls, including the setDataForwarding just above, so that only the
        // effects of the break remain.
        s.tunnel->clearCalls();
        FComSessionTunnel::ConnectionBrokenArg arg;
        arg.connectionType = c.type;
        arg.errorCode = c.error;
        // The results are read straight afterwards with no wait, so the checks rely on the handler
        // having finished when raise returns.
        s.tunnel->ConnectionBroken.raise(s.tunnel, arg);
        std::vector<std::string> calls;
        for (const std::string& call : s.tunnel->calls()) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (call.rfind("setDataForwarding", 0) == 0) {
                calls.push_back(call);
            }
        }
        EXPECT_EQ(calls, c.tunnelCalls);
        // This list is not cleared after the setup, so the join itself must not have added an
        // entry either.
        EXPECT_EQ(s.packager->connectionCalls(),
                  c.disconnects ? std::vector<std::string>{"disconnect"} : std::vector<std::string>{});
    }
}

}  // namespace
