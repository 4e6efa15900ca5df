// Copies of Client, ClientBufferInfo and Role: deep, with the source's
// record name, member names and values.

#include <gtest/gtest.h>

#include <string>

#include "FComStructs.h"
#include "record_walk.h"

using namespace FSpace;
using kmo_records::differenceOf;

namespace {

// The fixture holds no state. It exists so that each typed test below runs once per record class
// in the type list, with the class as TypeParam.
template <class R>
class RecordCopy : public ::testing::Test {};

using Copyable = ::testing::Types<Structs::Client, Structs::ClientBufferInfo, Structs::Role>;
TYPED_TEST_SUITE(RecordCopy, Copyable);

// Every payload of the copy is its own: changing the copy leaves the source.
template <class R>
void expectIndependent(const R& source, R& copy)
{
    // Passing false writes empty values too, so a change to a member that was empty in the source
    // would also show in the text.
    const std::string before = kmo_records::wireXml(source, false);
    // Seed 99 differs from the seeds the callers gave the source, so storage shared by the two
    // records would alter the source's text.
    kmo_records::fillRecord(copy, 99);
    EXPECT_EQ(kmo_records::wireXml(source, false), before);
    // The text comparison cannot see sharing where both fills happen to give the same value, so
    // the payload addresses are compared member by member as well.
    for (uint32_t i = 0; i < source.MemberCount(); ++i) {
        EXPECT_NE(source.Member(i).Payload(), copy.Member(i).Payload()) << source.Member(i).Name().c_str();
    }
}

TYPED_TEST(RecordCopy, CopyConstructorIsDeepAndKeepsTheNames)
{
    TypeParam source;
    kmo_records::fillRecord(source, 5);
    TypeParam copy(source);
    EXPECT_EQ(differenceOf(source, copy), "");
    EXPECT_STREQ(copy.Name().c_str(), TypeParam::fClassName);
    expectIndependent(source, copy);
}

TYPED_TEST(RecordCopy, AssignmentIsDeepAndKeepsTheNames)
{
    TypeParam source;
    kmo_records::fillRecord(source, 6);
    TypeParam target;
    // The target starts with values of its own, so the assignment has to replace existing contents
    // and not merely fill a fresh record.
    kmo_records::fillRecord(target, 8);
    target = source;
    EXPECT_EQ(differenceOf(source, target), "");
    expectIndependent(source, target);
}

TYPED_TEST(RecordCopy, CopyOfANestedRecordBearsTheMemberName)
{
    // A record held as a member bears the member's name. A copy has to take that name over instead
    // of falling back to its class name.
    FValue<TypeParam, FTypeStructure> member("nestedName");
    kmo_records::fillRecord(member.Value(), 2);
    TypeParam copy(member.Value());
    EXPECT_STREQ(copy.Name().c_str(), "nestedName");
    EXPECT_EQ(differenceOf(member.Value(), copy), "");

    // This record starts out under its class name, so the assignment must replace the name along
    // with the values.
    TypeParam assigned;
    assigned = member.Value();
    EXPECT_STREQ(assigned.Name().c_str(), "nestedName");
}

TEST(RecordCopyUse, ReceivedParticipantsAndRolesCopiedOutOfTheirMessages)
{
    // What the session and the login manager do: copy the record out of the
    // received message, which is destroyed afterwards.
    Structs::Client client;
    Structs::Role role;
    Structs::ClientBufferInfo buffer;
    {
        // The messages live on the heap inside this block and are gone before the expectations
        // run. A copy that still pointed into one would then read freed memory.
        auto info = std::make_unique<Structs::SessionInfo>();
        ASSERT_TRUE(kmo_records::readXml(*info, "<SessionInfo><clients><Client><iClientId>4</iClientId>"
                                                "<sUsername>Ann</sUsername><connType>4</connType></Client>"
                                                "</clients></SessionInfo>"));
        client = info->clients[0];
        auto reply = std::make_unique<Structs::LoginUserReply>();
        ASSERT_TRUE(kmo_records::readXml(*reply, "<LoginUserReply><role><strRolename>Admin</strRolename>"
                                                 "<bAllowRemote>true</bAllowRemote></role></LoginUserReply>"));
        // This record is a named member, so its copy is called "role". The two copied out of
        // arrays carry their class names.
        role = reply->role.Value();
        auto buffers = std::make_unique<Structs::SessionBufferInfo>();
        ASSERT_TRUE(kmo_records::readXml(*buffers, "<SessionBufferInfo><ClientBuffers><ClientBufferInfo>"
                                                   "<iClientId>4</iClientId><iOutstandingSize>12</iOutstandingSize>"
                                                   "</ClientBufferInfo></ClientBuffers></SessionBufferInfo>"));
        buffer = buffers->ClientBuffers[0];
    }
    EXPECT_STREQ(client.Name().c_str(), "Client");
    EXPECT_EQ(client.iClientId.Value(), 4);
    EXPECT_STREQ(client.sUsername->c_str(), L"Ann");
    EXPECT_STREQ(role.Name().c_str(), "role");
    EXPECT_STREQ(role.strRolename->c_str(), L"Admin");
    EXPECT_TRUE(role.bAllowRemote.Value());
    // The message had no such element, so this true is the default of the received record, carried
    // along by the copy.
    EXPECT_TRUE(role.bAllowAutoupdate.Value());
    EXPECT_EQ(buffer.iOutstandingSize.Value(), 12);
    EXPECT_STREQ(buffer.Name().c_str(), "ClientBufferInfo");
}

}  // namespace
