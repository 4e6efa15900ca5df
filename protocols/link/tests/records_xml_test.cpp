// The XML form of the message records: every record round-trips through the
// wire form, and the documented headers hold byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "all_records.h"
#include "record_walk.h"

using namespace FSpace;
using kmo_records::differenceOf;
using kmo_records::readXml;
using kmo_records::wireXml;

namespace {

// Must stay above writeCases: both are initialised at run time in order of definition, and the
// expected texts there are built from this string.
const std::string nullGuid = "{00000000-0000-0000-0000-000000000000}";

TEST(RecordsXml, EveryFilledRecordRoundTrips)
{
    // The seed rises with each record class, so consecutive records are not filled from the same
    // seed.
    int seed = 1;
    kmo_records::forEachRecord([&]<class R>() {
        SCOPED_TRACE(R::fClassName);
        R source;
        kmo_records::fillRecord(source, seed++);
        // By default empty values are left out of the text. Members missing from it have to come
        // back through the defaults of the freshly built record.
        const std::string xml = wireXml(source);
        R read;
        // The text is added to the message because a failed read alone would not tell which
        // element was at fault.
        ASSERT_TRUE(readXml(read, xml)) << xml;
        EXPECT_EQ(differenceOf(source, read), "") << xml;
        // Writing the record that was read must give the identical text, which also catches a
        // value that compares equal but is formatted differently.
        EXPECT_EQ(wireXml(read), xml);
        // The form with empty values written reads back the same.
        R full;
        ASSERT_TRUE(readXml(full, wireXml(source, false)));
        EXPECT_EQ(differenceOf(source, full), "");
    });
}

// The cleared time goes out as 0000-00-00T00:00:00, and the time parser
// replaces the out-of-range year, month and day: it comes back as
// 1970-01-01T00:00:00. Checks that and clears such times again.
void expectClearedTimesReadAs1970(TFStructuralBase<char>& record)
{
    // The comparison below goes through the text form, so the expected time is built once here and
    // formatted the same way as the member.
    const FTime epoch(1970, 1, 1, 0, 0, 0, 0);
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        TFValueBase<FTypeId>& member = record.Member(i);
        // Only direct time members and those in nested records are visited. Array items are not,
        // which suffices for the default records passed in, as their arrays are empty.
        if (member.Type() == FTypeTime) {
            EXPECT_STREQ(member.As<FTime>().toCString().c_str(), epoch.toCString().c_str()) << member.Name().c_str();
            // Clearing brings the member back to its default, so that the caller can afterwards
            // compare the whole record with an untouched one.
            member.As<FTime>().clear();
        } else if (member.Type() == FTypeStructure) {
            expectClearedTimesReadAs1970(*member.Record());
        }
    }
}

TEST(RecordsXml, EveryDefaultRecordRoundTrips)
{
    kmo_records::forEachRecord([&]<class R>() {
        SCOPED_TRACE(R::fClassName);
        const R source;
        const std::string xml = wireXml(source);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the root element must bear the class name.
        ASSERT_EQ(xml.rfind(std::string("<") + R::fClassName + ">", 0), 0u) << xml;
        R read;
        ASSERT_TRUE(readXml(read, xml));
        // Has to run before the comparison. The source's times are cleared while those just read
        // say 1970, so every record with a time member would otherwise count as different.
        expectClearedTimesReadAs1970(read);
        EXPECT_EQ(differenceOf(source, read), "");
    });
}

// Headers written with empty values left out, byte for byte.
struct WriteCase {
    const char* what;
    std::string (*build)();
    std::string expected;
};

// The cases show which values count as empty: a zero number and an empty text are left out, while
// bools, times and GUIDs are written even when false, cleared or null. A nested record keeps its
// element even with nothing inside. What counts is being empty, not being the default, so a
// default of 7 or 1 is written.
const WriteCase writeCases[] = {
    {"disconnect with session 12345, key 678, client 3",
     [] {
         // The three numbers belong to the nested base record. They are reached through the
         // member's arrow operator and appear inside an element with the member's name.
         Structs::SessionDisconnect record;
         record.base->iSession = 12345;
         record.base->iSessionKey = 678;
         record.base->iClientId = 3;
         return wireXml(record);
     },
     "<SessionDisconnect><base><iSession>12345</iSession><iSessionKey>678</iSessionKey><iClientId>3</iClientId>"
     "</base></SessionDisconnect>"},
    {"reply without error text and code keeps only bSuccess",
     [] { return wireXml(Structs::SessionCloseReply()); },
     "<SessionCloseReply><base><bSuccess>false</bSuccess></base></SessionCloseReply>"},
    {"failed reply with its error",
     [] {
         // The success flag is never set here, yet it is written as false because a bool is not
         // left out. The negative code keeps its sign.
         Structs::SessionLockReply record;
         record.base->strError = L"not master";
         record.base->iErrorCode = -3;
         return wireXml(record);
     },
     "<SessionLockReply><base><bSuccess>false</bSuccess><strError>not master</strError><iErrorCode>-3</iErrorCode>"
     "</base></SessionLockReply>"},
    {"fresh Client writes its bools and its zero time only",
     [] { return wireXml(Structs::Client()); },
     "<Client><bIsMaster>false</bIsMaster><tsConnected>0000-00-00T00:00:00</tsConnected>"
     "<bViewerOnly>false</bViewerOnly><bAudioControls>false</bAudioControls></Client>"},
    {"GetReservations writes its base last",
     [] { return wireXml(Structs::GetReservations()); },
     "<GetReservations><bSendOldReservations>false</bSendOldReservations>"
     "<bSendOtherUsersReservations>false</bSendOtherUsersReservations>"
     "<guidSendOtherUsersReservations>" +
         nullGuid + "</guidSendOtherUsersReservations><base></base></GetReservations>"},
    {"SessionOpen as sent by open: encryption type 1, no information element",
     [] {
         // Elements follow the order of the record's members, not that of the assignments: the
         // unset bool and GUID appear between the password and the encryption type.
         Structs::SessionOpen record;
         record.strVersion = L"4.2";
         record.strClientVersion = L"4.2.1";
         record.iMaxClients = 10;
         record.strSessionPassword = L"pw";
         record.iEncryptionType = 1;
         return wireXml(record);
     },
     "<SessionOpen><strVersion>4.2</strVersion><strClientVersion>4.2.1</strClientVersion>"
     "<iMaxClients>10</iMaxClients><strSessionPassword>pw</strSessionPassword>"
     "<bIsRemoteEdition>false</bIsRemoteEdition><guidREService>" +
         nullGuid + "</guidREService><iEncryptionType>1</iEncryptionType></SessionOpen>"},
    {"SessionConnect never carries an empty strIP or zero frame sizes",
     [] {
         // Both bools are written, although only one is set. The remaining numbers and texts are
         // empty and leave no trace in the header.
         Structs::SessionConnect record;
         record.iSessionId = 77;
         record.strSessionUsername = L"Ann";
         record.bJoinAsMaster = true;
         return wireXml(record);
     },
     "<SessionConnect><iSessionId>77</iSessionId><strSessionUsername>Ann</strSessionUsername>"
     "<bOmitOptionalUpdate>false</bOmitOptionalUpdate><bJoinAsMaster>true</bJoinAsMaster></SessionConnect>"},
    {"ClientPermitJoin without a key has no strAESEncrypted",
     [] {
         // The base holds just its session number, so its other members vanish. The direct flag is
         // written as false without having been set.
         Structs::ClientPermitJoin record;
         record.base->iSession = 5;
         record.identifier = 9;
         return wireXml(record);
     },
     "<ClientPermitJoin><base><iSession>5</iSession></base><identifier>9</identifier>"
     "<bUseDirect>false</bUseDirect></ClientPermitJoin>"},
    {"ClientUpdateNotification carries the participant as client",
     [] {
         // The element is called client in lower case, after the member. The same class inside an
         // array is written as Client, after the class.
         Structs::ClientUpdateNotification record;
         record.client->iClientId = 4;
         record.client->sUsername = L"Bob";
         record.client->connType = 4;
         return wireXml(record);
     },
     "<ClientUpdateNotification><client><iClientId>4</iClientId><sUsername>Bob</sUsername>"
     "<bIsMaster>false</bIsMaster><tsConnected>0000-00-00T00:00:00</tsConnected><connType>4</connType>"
     "<bViewerOnly>false</bViewerOnly><bAudioControls>false</bAudioControls></client>"
     "</ClientUpdateNotification>"},
    {"SessionUpdateSlot carries its slot as sd",
     [] {
         // The base was not touched and is still written as an empty element. The decimal value
         // 2.5 comes out without padding zeros.
         Structs::SessionUpdateSlot record;
         record.sd->iClientId = 2;
         record.sd->sKey = L"kmo.cursor";
         record.sd->dataType = 8;
         record.sd->dDecimalValue = 2.5;
         return wireXml(record);
     },
     "<SessionUpdateSlot><base></base><sd><iClientId>2</iClientId><sKey>kmo.cursor</sKey><dataType>8</dataType>"
     "<bBoolValue>false</bBoolValue><dDecimalValue>2.5</dDecimalValue></sd></SessionUpdateSlot>"},
    {"slot of an unknown type: type 1, every value at its default",
     [] {
         // The bool value is written although the type does not call for it, while the decimal
         // value of zero is left out like any other zero number.
         Structs::SessionSlotData record;
         record.dataType = 1;
         return wireXml(record);
     },
     "<SessionSlotData><dataType>1</dataType><bBoolValue>false</bBoolValue></SessionSlotData>"},
    {"binary slot of 300 bytes",
     [] {
         // The header states only the type and the length of the binary data; the 300 bytes
         // themselves are no part of this text.
         Structs::SessionSlotData record;
         record.dataType = 32;
         record.iBinaryDataLength = 300;
         return wireXml(record);
     },
     "<SessionSlotData><dataType>32</dataType><bBoolValue>false</bBoolValue>"
     "<iBinaryDataLength>300</iBinaryDataLength></SessionSlotData>"},
    {"deleting reservation: bDeleted true and a null user",
     [] {
         Structs::UpdateReservation record;
         // The fourth argument is printed low byte first: 0x0a09 becomes 090a. The last six are
         // single bytes printed in hexadecimal, so 11 to 16 become 0b to 10.
         record.reservation->guidReservation = FGUID(0x01020304, 0x0506, 0x0708, 0x0a09, 11, 12, 13, 14, 15, 16);
         record.reservation->strName = L"Review";
         // The arguments run from year down to milliseconds, so 2024, 3, 1, 9, 30, 0, 0 is written
         // as 2024-03-01T09:30:00, with no fraction of a second.
         record.reservation->dtBegin = FTime(2024, 3, 1, 9, 30, 0, 0);
         record.reservation->dtEnd = FTime(2024, 3, 1, 10, 30, 0, 0);
         record.reservation->bDeleted = true;
         return wireXml(record);
     },
     "<UpdateReservation><base></base><reservation>"
     "<guidReservation>{01020304-0506-0708-090a-0b0c0d0e0f10}</guidReservation><bDeleted>true</bDeleted>"
     "<strName>Review</strName><dtBegin>2024-03-01T09:30:00</dtBegin><dtEnd>2024-03-01T10:30:00</dtEnd>"
     "<bHasBeenStarted>false</bHasBeenStarted><guidUser>" +
         nullGuid + "</guidUser></reservation></UpdateReservation>"},
    {"JoinReservation by text carries the null GUID",
     [] {
         // Only the text is set. The GUID is written all the same, so a reader has to recognise
         // the null GUID and cannot rely on the element being absent.
         Structs::JoinReservation record;
         record.strReservation = L"team-weekly";
         return wireXml(record);
     },
     "<JoinReservation><guidReservation>" + nullGuid +
         "</guidReservation><strReservation>team-weekly</strReservation></JoinReservation>"},
    {"JoinReservation by GUID has no strReservation",
     [] {
         Structs::JoinReservation record;
         // The same byte order applies as for any GUID: 0xaa9d is printed as 9daa, and the six
         // bytes after it follow in the order given.
         record.guidReservation = FGUID(0xa438add2, 0x063c, 0x4d3f, 0xaa9d, 0xaf, 0xb7, 0xf0, 0x59, 0x5c, 0xd3);
         return wireXml(record);
     },
     "<JoinReservation><guidReservation>{a438add2-063c-4d3f-9daa-afb7f0595cd3}</guidReservation>"
     "</JoinReservation>"},
    {"log entry without parameters: base and entry, no strParam element",
     [] {
         // The entry's GUID is not set and appears as the null GUID. The parameter texts are
         // empty, so no element is written for them.
         Structs::SendSessionLogEntry record;
         record.base->iSession = 1;
         record.entry->iSourceClientId = 3;
         record.entry->iServiceId = 2;
         record.entry->strMessageKey = L"log.joined";
         return wireXml(record);
     },
     "<SendSessionLogEntry><base><iSession>1</iSession></base><entry><guidEntry>" + nullGuid +
         "</guidEntry><iSourceClientId>3</iSourceClientId><iServiceId>2</iServiceId>"
         "<strMessageKey>log.joined</strMessageKey></entry></SendSessionLogEntry>"},
    {"array items are written under their class name inside the member",
     [] {
         Structs::SessionInfo record;
         // The count is an ordinary member set by hand; filling the array below does not maintain
         // it.
         record.iNumClients = 2;
         Structs::Client client;
         client.iClientId = 1;
         // The array keeps a copy of the item. The same variable is therefore changed and added
         // again, and the first item still says 1 and false in the expected text.
         record.clients.ArrayAdd(client);
         client.iClientId = 2;
         client.bIsMaster = true;
         record.clients.ArrayAdd(client);
         return wireXml(record);
     },
     "<SessionInfo><bLocked>false</bLocked><iNumClients>2</iNumClients><clients>"
     "<Client><iClientId>1</iClientId><bIsMaster>false</bIsMaster><tsConnected>0000-00-00T00:00:00</tsConnected>"
     "<bViewerOnly>false</bViewerOnly><bAudioControls>false</bAudioControls></Client>"
     "<Client><iClientId>2</iClientId><bIsMaster>true</bIsMaster><tsConnected>0000-00-00T00:00:00</tsConnected>"
     "<bViewerOnly>false</bViewerOnly><bAudioControls>false</bAudioControls></Client>"
     "</clients></SessionInfo>"},
    {"texts are escaped and narrowed unit by unit",
     [] {
         Structs::SessionSendMessage record;
         record.iTargetSessionId = 42;
         record.iMsgCode = 1;
         // The last two characters each fit into one byte and are written as the bytes C3 and A9.
         // Encoding them as UTF-8 on the way out would give four bytes. The quote and the angle
         // brackets become numeric references, the ampersand its named entity.
         record.strMsgText = L"a\"b&c<d>e \u00C3\u00A9";
         return wireXml(record);
     },
     "<SessionSendMessage><iTargetSessionId>42</iTargetSessionId><iMsgCode>1</iMsgCode>"
     "<strMsgText>a&#34;b&amp;c&#60;d&#62;e \xC3\xA9</strMsgText></SessionSendMessage>"},
    {"password policy defaults",
     [] { return wireXml(Structs::UserManagerSettings()); },
     "<UserManagerSettings><bAuthMandatory>true</bAuthMandatory><bUseComplexPW>false</bUseComplexPW>"
     "<iMinPWLen>7</iMinPWLen><bUseSingleSignOn>false</bUseSingleSignOn></UserManagerSettings>"},
    {"agent users request",
     [] { return wireXml(Structs::GetMyAgentUsers()); },
     "<GetMyAgentUsers><dummy>1</dummy></GetMyAgentUsers>"},
    {"fast tunnel port as an unsigned 16-bit number",
     [] {
         Structs::SessionConnectReply record;
         record.base->bSuccess = true;
         // The largest 16-bit value must come out as 65535. A signed 16-bit member would show it
         // as -1.
         record.iFastTunnelPort = 65535;
         return wireXml(record);
     },
     "<SessionConnectReply><base><bSuccess>true</bSuccess></base>"
     "<dtSessionCreateTime>0000-00-00T00:00:00</dtSessionCreateTime><dtJoinTime>0000-00-00T00:00:00</dtJoinTime>"
     "<guidFastTunnel>" +
         nullGuid + "</guidFastTunnel><iFastTunnelPort>65535</iFastTunnelPort><bUseDirect>false</bUseDirect>"
                    "</SessionConnectReply>"},
};

TEST(RecordsXml, HeadersAreWrittenByteForByte)
{
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.what);
        // An EXPECT and not an ASSERT, so one differing header does not hide the cases after it.
        EXPECT_EQ(c.build(), c.expected);
    }
}

TEST(RecordsXml, ReplyWithOnlySuccessReadsWithoutError)
{
    // The error text and code have no elements in this header, which is also how a writer that
    // leaves out empty values sends a success.
    Structs::SessionCloseReply reply;
    ASSERT_TRUE(readXml(reply, "<SessionCloseReply><base><bSuccess>true</bSuccess></base></SessionCloseReply>"));
    EXPECT_TRUE(reply.base->bSuccess.Value());
    EXPECT_TRUE(reply.base->strError->isEmpty());
    EXPECT_EQ(reply.base->iErrorCode.Value(), 0);
}

TEST(RecordsXml, TwoSuccessElementsInABaseAreUnreadable)
{
    // Both elements say true, so a reader that took either the first or the last one would report
    // a success.
    const std::string base = "<base><bSuccess>true</bSuccess><bSuccess>true</bSuccess></base>";
    Structs::ReplyBase alone;
    EXPECT_FALSE(readXml(alone, base));
    EXPECT_FALSE(alone.bSuccess.Value());

    // Inside a reply the base keeps its defaults, so the reply never reads
    // as a success.
    Structs::SessionOpenReply reply;
    // The result of this read is left open; only the state of the record afterwards is checked.
    readXml(reply, "<SessionOpenReply>" + base + "<iSessionId>5</iSessionId></SessionOpenReply>");
    EXPECT_FALSE(reply.base->bSuccess.Value());
    EXPECT_EQ(reply.base->iErrorCode.Value(), 0);
}

TEST(RecordsXml, RepeatedOrUnparsableElementsFailTheRead)
{
    Structs::Echo echo;
    // A repeated element fails the read even for a plain number; neither the first nor the second
    // value is chosen.
    EXPECT_FALSE(readXml(echo, "<Echo><iEchoId>1</iEchoId><iEchoId>2</iEchoId></Echo>"));
    Structs::SessionCloseReply reply;
    // The rule covers nested records too, even when both elements are empty.
    EXPECT_FALSE(readXml(reply, "<SessionCloseReply><base></base><base></base></SessionCloseReply>"));
    // Text that ends before its elements are closed fails, and so does empty text. An empty root
    // element, in contrast, is a readable message.
    EXPECT_FALSE(readXml(reply, "<SessionCloseReply><base>"));
    EXPECT_FALSE(readXml(reply, ""));
}

TEST(RecordsXml, MissingMembersKeepTheirDefaults)
{
    Structs::SessionOpenReply open;
    // The whole base element is missing, so the nested record keeps the state it was constructed
    // with, which is not a success.
    ASSERT_TRUE(readXml(open, "<SessionOpenReply><iSessionId>12</iSessionId><iMaxClients>3</iMaxClients>"
                              "</SessionOpenReply>"));
    EXPECT_FALSE(open.base->bSuccess.Value());
    EXPECT_EQ(open.base->iErrorCode.Value(), 0);
    EXPECT_EQ(open.iSessionId.Value(), 12);

    Structs::SessionConnectReply connect;
    ASSERT_TRUE(readXml(connect, "<SessionConnectReply><base><bSuccess>true</bSuccess></base>"
                                 "<iClientId>7</iClientId></SessionConnectReply>"));
    EXPECT_EQ(connect.iFastTunnelPort.Value(), 0);
    EXPECT_EQ(connect.iClientId.Value(), 7);
    // The record is reused for a second read. The port was absent and 0 the first time and is now
    // taken from the element.
    ASSERT_TRUE(readXml(connect, "<SessionConnectReply><iFastTunnelPort>8443</iFastTunnelPort></SessionConnectReply>"));
    EXPECT_EQ(connect.iFastTunnelPort.Value(), 8443);

    Structs::SessionOpenDelay delay;
    ASSERT_TRUE(readXml(delay, "<SessionOpenDelay></SessionOpenDelay>"));
    EXPECT_EQ(delay.iSessionId.Value(), 0);

    Structs::LoginUserReply login;
    ASSERT_TRUE(readXml(login, "<LoginUserReply><base><bSuccess>false</bSuccess><iErrorCode>4</iErrorCode></base>"
                               "</LoginUserReply>"));
    EXPECT_EQ(login.iSubError.Value(), 0);
    EXPECT_EQ(login.base->iErrorCode.Value(), 4);
    // The header has no role element at all. The role still exists as a default record, and in it
    // this permission is true.
    EXPECT_TRUE(login.role->bAllowAutoupdate.Value());
}

TEST(RecordsXml, RoleWithoutOptionalMembers)
{
    // The defaults of the permissions differ: without an element, bAllowAutoupdate and
    // bAllowRDPMapping are true while bAllowRemote is false. Changing a default therefore changes
    // the meaning of headers that omit the element.
    Structs::Role role;
    ASSERT_TRUE(readXml(role, "<Role><guidRole>{a438add2-063c-4d3f-9daa-afb7f0595cd3}</guidRole>"
                              "<strRolename>Support</strRolename><bAllowSupport>true</bAllowSupport></Role>"));
    EXPECT_TRUE(role.bAllowAutoupdate.Value());
    EXPECT_TRUE(role.bAllowRDPMapping.Value());
    EXPECT_FALSE(role.bAllowRemote.Value());
    EXPECT_TRUE(role.bAllowSupport.Value());
    EXPECT_STREQ(role.strRolename->c_str(), L"Support");
    EXPECT_STREQ(role.guidRole->toCString().c_str(), "{a438add2-063c-4d3f-9daa-afb7f0595cd3}");

    // The same nested in a login reply, under the member's name.
    Structs::LoginUserReply reply;
    // Here the element is named role after the member, while the record on its own is read from an
    // element named Role. The value -1 must survive as a negative number.
    ASSERT_TRUE(readXml(reply, "<LoginUserReply><base><bSuccess>true</bSuccess></base>"
                               "<role><bAllowRemote>true</bAllowRemote><iMaxParallelSessions>-1</iMaxParallelSessions>"
                               "</role><strToken>UserManager</strToken></LoginUserReply>"));
    EXPECT_TRUE(reply.role->bAllowRemote.Value());
    EXPECT_TRUE(reply.role->bAllowAutoupdate.Value());
    EXPECT_EQ(reply.role->iMaxParallelSessions.Value(), -1);
    EXPECT_STREQ(reply.strToken->c_str(), L"UserManager");
}

TEST(RecordsXml, ArraysReadTheirItemsInOrder)
{
    Structs::SessionBufferInfo info;
    // Between the two items stands an element of another name, with client id 9. It is skipped and
    // neither counted nor read as an item.
    ASSERT_TRUE(readXml(info, "<SessionBufferInfo><iMyBufSize>-4096</iMyBufSize><iSlotRecvSize>300</iSlotRecvSize>"
                              "<ClientBuffers>"
                              "<ClientBufferInfo><iClientId>2</iClientId><iOutstandingSize>10</iOutstandingSize>"
                              "<iSendBufferSize>65536</iSendBufferSize><bOverflow>false</bOverflow></ClientBufferInfo>"
                              "<Other><iClientId>9</iClientId></Other>"
                              "<ClientBufferInfo><iClientId>3</iClientId><bOverflow>true</bOverflow></ClientBufferInfo>"
                              "</ClientBuffers></SessionBufferInfo>"));
    EXPECT_EQ(info.iMyBufSize.Value(), -4096);
    EXPECT_EQ(info.iSlotRecvSize.Value(), 300);
    ASSERT_EQ(info.ClientBuffers.ArrayItemCount(), 2u);
    EXPECT_EQ(info.ClientBuffers[0].iClientId.Value(), 2);
    EXPECT_EQ(info.ClientBuffers[0].iOutstandingSize.Value(), 10);
    EXPECT_EQ(info.ClientBuffers[0].iSendBufferSize.Value(), 65536);
    EXPECT_FALSE(info.ClientBuffers[0].bOverflow.Value());
    // The second item is the one after the foreign element, so index 1 holds client 3 and not
    // client 9.
    EXPECT_EQ(info.ClientBuffers[1].iClientId.Value(), 3);
    EXPECT_TRUE(info.ClientBuffers[1].bOverflow.Value());
    EXPECT_STREQ(info.ClientBuffers[1].Name().c_str(), "ClientBufferInfo");

    // A count that claims more users than the array holds is read as sent;
    // the array is what bounds any walk over it.
    Structs::GetMyAgentUsersReply users;
    ASSERT_TRUE(readXml(users, "<GetMyAgentUsersReply><aryUsers><ShortUserInfo><strUsername>ann</strUsername>"
                               "</ShortUserInfo></aryUsers><iNumUsers>5</iNumUsers></GetMyAgentUsersReply>"));
    // The message claims five users but brings one. Code walking the users has to take its limit
    // from ArrayItemCount, not from this number.
    EXPECT_EQ(users.iNumUsers.Value(), 5);
    ASSERT_EQ(users.aryUsers.ArrayItemCount(), 1u);
    EXPECT_STREQ(users.aryUsers[0].strUsername->c_str(), L"ann");
    // With one item, index 1 is just past the end and raises an exception instead of returning an
    // item.
    EXPECT_THROW(users.aryUsers.ArrayItem(1), FOutOfBoundsException);
}

TEST(RecordsXml, LogEntryWithoutAParameterElement)
{
    Structs::LogEntry entry;
    // The third parameter is absent between the second and the fourth. Elements are matched by
    // name, so the later ones must not move up into the gap.
    ASSERT_TRUE(readXml(entry, "<LogEntry><guidEntry>{a438add2-063c-4d3f-9daa-afb7f0595cd3}</guidEntry>"
                               "<iServiceId>4</iServiceId><strParam1>one</strParam1><strParam2>two</strParam2>"
                               "<strParam4>four</strParam4><strParam5>five</strParam5></LogEntry>"));
    EXPECT_STREQ(entry.strParam2->c_str(), L"two");
    EXPECT_TRUE(entry.strParam3->isEmpty());
    EXPECT_STREQ(entry.strParam4->c_str(), L"four");
    EXPECT_EQ(entry.iServiceId.Value(), 4);
    EXPECT_EQ(entry.iSourceClientId.Value(), 0);
}

TEST(RecordsXml, ElementOrderAndUnknownElementsDoNotMatter)
{
    Structs::JoinReservationInfo info;
    // The session id comes last, the unknown element first, and the bool is spelt in capitals.
    // None of this makes the read fail.
    ASSERT_TRUE(readXml(info, "<JoinReservationInfo><unknown>x</unknown><dtExpected>1990-05-01T10:00:00</dtExpected>"
                              "<bDoesNotExist>FALSE</bDoesNotExist><iSessionId>0</iSessionId></JoinReservationInfo>"));
    EXPECT_FALSE(info.bDoesNotExist.Value());
    EXPECT_EQ(info.iSessionId.Value(), 0);
    EXPECT_EQ(info.dtExpected->Year(), 1990);
    EXPECT_EQ(info.dtExpected->Month(), 5);
    EXPECT_EQ(info.dtExpected->Hour(), 10);
}

TEST(RecordsXml, CloneOfARecordValueIsADefaultRecord)
{
    FValue<Structs::Client, FTypeStructure> value("client");
    kmo_records::fillRecord(value.Value(), 3);
    // Cloning gives an unnamed value of the same type with a default record in it. The filled
    // contents are not copied, so clone cannot serve as a way to duplicate a record.
    std::unique_ptr<TFValueBase<FTypeId>> blank(value.clone());
    ASSERT_TRUE(blank->Holds<Structs::Client>());
    const Structs::Client fresh;
    EXPECT_EQ(differenceOf(fresh, *blank->Record()), "");
    EXPECT_TRUE(blank->Name().isEmpty());

    FValueArray<Structs::ClientBufferInfo, FTypeStructure> array("ClientBuffers");
    array.ArrayAdd(Structs::ClientBufferInfo());
    array[0].iClientId = 8;
    // For an array, the clone is one default item and not another array: the id is 0 although the
    // existing item says 8. The caller owns the clone.
    std::unique_ptr<TFValueBase<FTypeId>> item(array.clone());
    ASSERT_TRUE(item->Holds<Structs::ClientBufferInfo>());
    EXPECT_EQ(item->As<Structs::ClientBufferInfo>().iClientId.Value(), 0);
    EXPECT_STREQ(item->Record()->Name().c_str(), "ClientBufferInfo");
}

}  // namespace
