// The aggregator without a running attempt: construction, names, forwarded
// operations without an active child, properties and commands.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FComScriptedTransporter.h"
#include "FComTransporterAggregator.h"
#include "TestAggregator.h"

using namespace FSpace;
using FTest::FComScriptedTransporter;
using FTest::FComTransporterScript;
using FTest::FTestAggregator;

namespace {

// Two scripted children that are set to connect. The scripts are kept beside the list so that a
// test can ask them later what reached their children. The aggregators below work on the very
// objects in the list, so a test can also read properties straight from it.
struct Prototypes {
    Prototypes()
    {
        for (const char* name : {"A", "B"}) {
            scripts.push_back(FRef<FComTransporterScript>(new FComTransporterScript(name, true)));
            list.add(FRef<FComTransporter>(new FComScriptedTransporter(scripts.back())));
        }
    }
    std::vector<FRef<FComTransporterScript>> scripts;
    FComTransporterAggregator::Children list;
};

// 17 characters hold the 16 hex digits of a 64-bit address and the closing zero. The parameter
// type matters: an aggregator passed in is converted to its FComTransporter base first, and the
// address of that base is the one expected in the log id.
std::string hexAddress(const FComTransporter* transporter)
{
    char hex[17] = {};
    FGStr<char>::hexOf(hex, reinterpret_cast<unsigned long long>(transporter));
    return hex;
}

}  // namespace

TEST(Aggregator, WithoutActiveChildItHasNoPrimary)
{
    FComTransporterAggregator aggregator;
    EXPECT_STREQ(aggregator.Name().c_str(), "(No primary)");
    // Without a tag, two spaces stand between name and address; the copy test below finds a set
    // tag there as " tag ".
    EXPECT_EQ(std::string(aggregator.LogId().c_str()), "(No primary)  " + hexAddress(&aggregator) + "-Aggr");
    EXPECT_TRUE(aggregator.Server().isEmpty());
    EXPECT_EQ(aggregator.Port(), 0);
    EXPECT_TRUE(aggregator.isDisconnected());
}

TEST(Aggregator, DefaultHasTwoTcpPrototypes)
{
    FTestAggregator aggregator;
    ASSERT_EQ(aggregator.prototypes().getCount(), 2);
    for (const auto& child : aggregator.prototypes()) {
        EXPECT_STREQ(child->Name().c_str(), "TCP Socket");
        EXPECT_TRUE(child->isDisconnected());
    }
    // The names are equal, so only the addresses show that these are two objects and not one
    // listed twice.
    EXPECT_NE(aggregator.prototypes()[0].get(), aggregator.prototypes()[1].get());
}

TEST(Aggregator, WithoutPrototypesConnectIsRefused)
{
    // Braces, because with round brackets this line would declare a function. An empty list is
    // also not the default constructor, which brings two TCP prototypes.
    FComTransporterAggregator aggregator{FComTransporterAggregator::Children()};
    EXPECT_FALSE(aggregator.connect(L"server", 1));
    EXPECT_TRUE(aggregator.isDisconnected());
    // A refused connect must not keep the server name it was given.
    EXPECT_TRUE(aggregator.Server().isEmpty());
}

TEST(Aggregator, ForwardedOperationsDoNothingWithoutActiveChild)
{
    FComTransporterAggregator aggregator;
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_FALSE(aggregator.send(bytes, 3));
    FComSendBuffer buffer;
    buffer.write(bytes, 3);
    EXPECT_FALSE(aggregator.send(buffer));
    // A refused send consumes nothing: the three bytes written above are still unread, so the
    // caller could send them again.
    EXPECT_EQ(buffer.UnreadSize(), 3);
    TFBinary<unsigned char> binary(bytes, 3);
    EXPECT_FALSE(aggregator.send(binary));
    unsigned char* out = nullptr;
    EXPECT_EQ(aggregator.peek(out, 3), 0);
    EXPECT_EQ(aggregator.receive(out, 3), 0);
    // Neither call allocated anything, so there is nothing to delete here.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(aggregator.receive(buffer, 3), 0);
    EXPECT_EQ(aggregator.receive(binary, 3), 0);
    EXPECT_EQ(aggregator.PendingSendDataSize(), 0);
    EXPECT_EQ(aggregator.SendQueueSize(), 0);
    EXPECT_EQ(aggregator.ReceiveQueueSize(), 0);
    EXPECT_FALSE(aggregator.startReceiving());
    EXPECT_FALSE(aggregator.startSending());
    aggregator.stopSending();
    aggregator.stopReceiving();
    EXPECT_FALSE(aggregator.isSending());
    EXPECT_FALSE(aggregator.isReceiving());
}

TEST(Aggregator, CommandsReachEveryPrototype)
{
    Prototypes prototypes;
    FComTransporterAggregator aggregator(prototypes.list);
    EXPECT_EQ(aggregator.execute(0x48545450, nullptr), 0);
    for (const auto& script : prototypes.scripts) {
        // Comparing whole vectors also fails if a prototype got the command twice.
        EXPECT_EQ(script->executed(), std::vector<int>{0x48545450});
    }
}

TEST(Aggregator, PropertiesReachThePrototypesAlsoThroughACopy)
{
    Prototypes prototypes;
    FComTransporterAggregator aggregator(prototypes.list);
    aggregator.LogTag("tag");
    aggregator.Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
    EXPECT_TRUE(aggregator.Properties().get(PROPERTY_READY, false));
    for (const auto& child : prototypes.list) {
        EXPECT_TRUE(child->Properties().get(PROPERTY_READY, false));
    }

    FRef<FComTransporter> copy(aggregator.clone());
    // The copy takes the tag and the prototypes, not the properties.
    EXPECT_NE(std::string(copy->LogId().c_str()).find(" tag "), std::string::npos);
    EXPECT_FALSE(copy->Properties().get(PROPERTY_READY, false));
    // Set through the copy, seen in the original list: both aggregators share the same prototype
    // objects. It takes a second property, because PROPERTY_READY is already true on them and
    // would prove nothing.
    copy->Properties().set(PROPERTY_WAIT_FOR_DISCONNECTION, TFValueBase<FTypeId>(true));
    for (const auto& child : prototypes.list) {
        EXPECT_TRUE(child->Properties().get(PROPERTY_WAIT_FOR_DISCONNECTION, false));
    }
}
