// The listening server's configuration and the accepted-connection
// transporter outside a running server.

#include <gtest/gtest.h>

#include "FComServer.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FTransporterRecorder;

// Works on unstarted objects: no test here launches the server thread, so every result can be
// checked straight after its call. The first three cases read back what a server holds about its
// address and stop request. The last two show that an accepted-connection transporter refuses
// outward connects and reports a failure when its server has no listening socket.
TEST(Server, AddressIsConfiguration)
{
    FComServerSocket server(30, 30);
    EXPECT_TRUE(server.Host().isEmpty());
    EXPECT_EQ(server.Port(), 0);
    EXPECT_FALSE(server.isStopping());
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_NE(server.getNativeConnection(), nullptr);

    server.Host(L"127.0.0.1");
    server.Port(4000);
    EXPECT_TRUE(server.Host() == L"127.0.0.1");
    EXPECT_EQ(server.Port(), 4000);
    // The cast gives the null a definite pointer type, so the choice of overload doesn't hang on a
    // bare nullptr.
    server.Host(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(server.Host().isEmpty());
    server.Host(L"");
    EXPECT_TRUE(server.Host().isEmpty());
}

TEST(Server, NarrowHostBytesBecomeWideCharactersOfTheSameValue)
{
    FComServerSocket server(30, 30);
    // Both bytes are above 0x7F. Where char is signed, plain widening would turn 0xE4 into -28
    // instead of 228.
    server.Host("h\xE4\xFF");
    const FGStr<wchar_t> host = server.Host();
    ASSERT_EQ(host.length(), 3);
    EXPECT_EQ(host.str()[0], L'h');
    EXPECT_EQ(host.str()[1], static_cast<wchar_t>(0xE4));
    EXPECT_EQ(host.str()[2], static_cast<wchar_t>(0xFF));
}

TEST(Server, OnlyTheFirstStopCounts)
{
    FComServer server;
    // A stop counts even though the server was never started.
    EXPECT_TRUE(server.stopServer());
    EXPECT_TRUE(server.isStopping());
    EXPECT_FALSE(server.stopServer());
    EXPECT_EQ(server.getNativeConnection(), nullptr);
}

TEST(ServerTransporter, NeverConnectsOutward)
{
    FComServerTransporterSocket connection(15, 15);
    EXPECT_STREQ(connection.Name().c_str(), "TCP Server");
    EXPECT_FALSE(connection.connect(L"127.0.0.1", 5000));
    EXPECT_TRUE(connection.isDisconnected());
    unsigned int error = 0;
    EXPECT_THROW(connection.thread_connect(error), FNotImplementedException);

    FRef<FComTransporter> copy(connection.clone());
    EXPECT_STREQ(copy->Name().c_str(), "TCP Server");
    EXPECT_TRUE(copy->isDisconnected());
}

TEST(ServerTransporter, ServerWithoutListeningSocketFailsTheHandlersOnly)
{
    FComServer server;
    FComServerTransporterSocket connection(15, 15);
    FTransporterRecorder events;
    connection.registerHandler(&events);
    FTransporterRecorder callbacks;
    connection.registerEventHandler(&callbacks);
    FRef<FTest::FTestLogBook> book(new FTest::FTestLogBook);
    connection.attachLogBook(FRef<FLogBook>(book));

    EXPECT_FALSE(connection.connect(&server));
    // Stops the test here if nothing was recorded, as the next checks index the first event.
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].type, static_cast<uint32_t>(EVENT_CONNECT_FAILED));
    EXPECT_EQ(events.events()[0].error, 1u);
    EXPECT_TRUE(callbacks.callbacks().empty());
    EXPECT_TRUE(book->lines().empty());
    EXPECT_TRUE(connection.isDisconnected());
}
