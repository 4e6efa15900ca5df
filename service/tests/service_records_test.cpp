// The service's records with the session server: their wire layout, the
// registration's information text, and how replies and notifications read
// from what a server may send.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FComStructs.h"
#include "KmoServiceStructs.h"
#include "RemoteBytes.h"

using namespace FSpace;
namespace SS = FSpace::ServiceStructs;

namespace {

// No part of this GUID is zero, so it cannot be taken for a cleared one.
const FGUID GuidA(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// Returns the names in layout order, so a comparison with a list checks both the names and their
// sequence.
template <class R>
std::vector<std::string> memberNames()
{
    const FRecordLayout& layout = FRecordLayoutOf<R>();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < layout.memberCount; ++i) {
        names.push_back(layout.members[i].name);
    }
    return names;
}

// The helper returns a value, so it cannot use ASSERT_TRUE, which returns nothing. A failed write
// is recorded by EXPECT_TRUE and the text is still returned.
template <class R>
std::string narrowXml(const R& record)
{
    FMStr<char> text;
    EXPECT_TRUE(FEncXmlTools<char>::serializeStructure(record, text, true));
    return text.c_str();
}

// The result is handed back rather than checked here, because some tests expect the read to fail.
template <class R>
bool readXml(R& record, const std::string& text)
{
    return FEncXmlTools<char>::deserializeStructure(record, text.c_str());
}

// A std::string cannot be null, so an unset member cannot be told from an empty one through this.
// Tests that care look at Value().str() instead.
std::string text(const FMemberOf<FGStr<wchar_t>>& member)
{
    return narrowBytes(member.Value());
}

TEST(ServiceRecords, WireLayout)
{
    using Names = std::vector<std::string>;
    // The element names are written out by hand, while class names and members come from the
    // records' layouts. A renamed record or member therefore shows up as a difference from fixed
    // text.
    const struct {
        const char* element;
        const char* className;
        Names members;
    } rows[] = {
        {"RegisterService", FRecordLayoutOf<SS::RegisterService>().className, memberNames<SS::RegisterService>()},
        {"ServiceAdminServiceInfo", FRecordLayoutOf<SS::ServiceAdminServiceInfo>().className,
         memberNames<SS::ServiceAdminServiceInfo>()},
        {"UpdateServiceRegistration", FRecordLayoutOf<SS::UpdateServiceRegistration>().className,
         memberNames<SS::UpdateServiceRegistration>()},
        {"UnregisterService", FRecordLayoutOf<SS::UnregisterService>().className,
         memberNames<SS::UnregisterService>()},
        {"UpdateServiceState", FRecordLayoutOf<SS::UpdateServiceState>().className,
         memberNames<SS::UpdateServiceState>()},
        {"RegisterServiceReply", FRecordLayoutOf<SS::RegisterServiceReply>().className,
         memberNames<SS::RegisterServiceReply>()},
        {"UpdateServiceRegistrationReply", FRecordLayoutOf<SS::UpdateServiceRegistrationReply>().className,
         memberNames<SS::UpdateServiceRegistrationReply>()},
        {"UnregisterServiceReply", FRecordLayoutOf<SS::UnregisterServiceReply>().className,
         memberNames<SS::UnregisterServiceReply>()},
        {"UpdateServiceStateReply", FRecordLayoutOf<SS::UpdateServiceStateReply>().className,
         memberNames<SS::UpdateServiceStateReply>()},
        {"ServiceAdminService", FRecordLayoutOf<SS::ServiceAdminService>().className,
         memberNames<SS::ServiceAdminService>()},
        {"ServiceConnectNotification", FRecordLayoutOf<SS::ServiceConnectNotification>().className,
         memberNames<SS::ServiceConnectNotification>()},
        {"ServiceWOLNotification", FRecordLayoutOf<SS::ServiceWOLNotification>().className,
         memberNames<SS::ServiceWOLNotification>()},
        {"ServiceAutoUpdateNotification", FRecordLayoutOf<SS::ServiceAutoUpdateNotification>().className,
         memberNames<SS::ServiceAutoUpdateNotification>()},
    };
    // Paired with the rows above by index alone, so a new record has to be added at the same place
    // in both tables. The order inside a list counts too: the state reply has "service" before
    // "base", while the registration reply starts with "base".
    const Names expected[] = {
        {"servicetype", "strName", "strServerInfo", "strParentFolder", "guidOldService", "strPCKey",
         "bReplaceExistingPCKey", "strMACAddress"},
        {"strComment", "strInfo1", "strInfo2", "strInfo3", "strInfo4", "strInfo5", "strInfo6", "strInfo7", "strInfo8",
         "strInfo9", "strInfo10"},
        {"guidService", "strPCKey", "strMACAddress"},
        {"guidService"},
        {"guidService", "bOnline", "strStateData", "strClientVersion", "strProtocolVersion", "strUpdateError"},
        {"base", "guidService"},
        {"base"},
        {"base"},
        {"service", "base"},
        {"guidService", "strName", "guidParentFolder", "strServerInfo", "dtLastOnline", "dtLastLogin",
         "strLastLoginDisplayname", "guidLastLoginUser", "bOnline", "bInUse", "strOnlineOnServer", "strStateData",
         "strProtocol", "strClientVersion", "strUpdateToVersion", "dtAutoupdateScheduled", "strUpdateError",
         "strProtocolVersion", "iCategory", "strParam", "iCurrent", "iNumTotal"},
        {"strCommand", "strParameters"},
        {"strMACAddress"},
        {"strUpdateURL"},
    };
    // Stops the test before the loop could read past the end of the shorter table.
    ASSERT_EQ(std::size(rows), std::size(expected));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].element);
        EXPECT_STREQ(rows[i].className, rows[i].element);
        EXPECT_EQ(rows[i].members, expected[i]);
    }
    // The client's record of that element is another type with two more members.
    EXPECT_EQ(FRecordLayoutOf<Structs::ServiceAdminService>().memberCount, 24u);
}

TEST(ServiceRecords, DefaultsAndRequestText)
{
    SS::ServiceAdminService service;
    EXPECT_TRUE(service.guidService.Value().isCleared());
    EXPECT_EQ(service.dtLastOnline.Value(), FTime(false));
    // An unset string is null, not an empty text. The serializer test below relies on that
    // difference when members are left out.
    EXPECT_EQ(service.strName.Value().str(), nullptr);
    EXPECT_FALSE(service.bOnline.Value());

    // The state data and the update error are left unset on purpose. The exact comparison below
    // shows that unset strings produce no element at all, and that the others follow in layout
    // order.
    SS::UpdateServiceState state;
    state.guidService.Value() = GuidA;
    state.bOnline.Value() = true;
    state.strClientVersion.Value() = FGStr<wchar_t>(L"3.20.0062");
    state.strProtocolVersion.Value() = FGStr<wchar_t>(L"3.00.0017");
    const std::string xml = narrowXml(state);
    const std::string guid = GuidA.toCString().c_str();
    EXPECT_EQ(xml, "<UpdateServiceState><guidService>" + guid +
                       "</guidService><bOnline>true</bOnline><strClientVersion>3.20.0062</strClientVersion>"
                       "<strProtocolVersion>3.00.0017</strProtocolVersion></UpdateServiceState>");
    // Reading the text back closes the circle: what was set returns with its value, and the string
    // that was not sent stays null instead of becoming empty.
    SS::UpdateServiceState back;
    ASSERT_TRUE(readXml(back, xml));
    EXPECT_EQ(back.guidService.Value(), GuidA);
    EXPECT_TRUE(back.bOnline.Value());
    EXPECT_EQ(text(back.strProtocolVersion), "3.00.0017");
    EXPECT_EQ(back.strStateData.Value().str(), nullptr);
}

TEST(ServiceRecords, InformationLines)
{
    const struct {
        int lines;
        int filled;
    } rows[] = {{12, 10}, {10, 10}, {3, 3}, {0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        FArray<FGStr<wchar_t>> lines;
        for (int i = 1; i <= row.lines; ++i) {
            lines.add(widenBytes("line " + std::to_string(i)));
        }
        SS::ServiceAdminServiceInfo info;
        info.setInfoLines(lines);
        // The information lines must not spill into the comment, which is the first member of the
        // same record.
        EXPECT_EQ(info.strComment.Value().str(), nullptr);
        // Read back from the text that travels, as the server does.
        SS::ServiceAdminServiceInfo read;
        const FGStr<wchar_t> wide = info.wideText();
        ASSERT_TRUE(FEncXmlTools<wchar_t>::deserializeStructure(read, wide.c_str()));
        // Member 0 is strComment, so starting at 1 makes the index equal the number in strInfo1 to
        // strInfo10. The loop covers the unfilled members too, which must read as empty.
        for (uint32_t i = 1; i <= SS::ServiceAdminServiceInfo::InfoLines; ++i) {
            const std::string got = narrowBytes(read.Member(i).As<FGStr<wchar_t>>());
            EXPECT_EQ(got, static_cast<int>(i) <= row.filled ? "line " + std::to_string(i) : "") << i;
        }
        EXPECT_EQ(read.strComment.Value().str(), nullptr);
    }
}

TEST(ServiceRecords, ServerInfoTravelsEscaped)
{
    FArray<FGStr<wchar_t>> lines;
    // Angle brackets, an ampersand and quotes are the characters that would break the markup if
    // they travelled as they are.
    lines.add(FGStr<wchar_t>(L"Room <2> & \"east\""));
    SS::ServiceAdminServiceInfo info;
    info.setInfoLines(lines);
    SS::RegisterService request;
    request.strName.Value() = FGStr<wchar_t>(L"mac-1");
    // The information record is itself XML and is carried as the plain string of another record.
    // Its tags are therefore escaped when the request is written, and the special characters of
    // the line, already escaped once, are escaped again.
    request.strServerInfo.Value() = info.wideText();
    const std::string xml = narrowXml(request);
    // The brackets are written as decimal character references: 60 is "<" and 62 is ">". A raw tag
    // here would make the inner record look like child elements of the request.
    EXPECT_NE(xml.find("<strServerInfo>&#60;ServiceAdminServiceInfo&#62;"), std::string::npos) << xml;
    // servicetype 0 is written with no digits.
    EXPECT_EQ(xml.find("<servicetype>0"), std::string::npos) << xml;

    SS::RegisterService back;
    ASSERT_TRUE(readXml(back, xml));
    EXPECT_EQ(text(back.strName), "mac-1");
    SS::ServiceAdminServiceInfo inner;
    // The first read took off the outer layer of escaping and left XML text in the string. This
    // second read takes off the inner layer, after which the line has its original characters
    // again. The wide tools are used because the member holds wide text.
    ASSERT_TRUE(FEncXmlTools<wchar_t>::deserializeStructure(inner, back.strServerInfo.Value().c_str()));
    EXPECT_EQ(text(inner.strInfo1), "Room <2> & \"east\"");
}

TEST(ServiceRecords, RepliesAsServersSendThem)
{
    const std::string guid = GuidA.toCString().c_str();
    // Flags come as "1" here although this side writes "true", so both spellings must be read. The
    // error code 7 next to a success shows that the fields are read independently of each other.
    const std::string base = "<base><bSuccess>1</bSuccess><strError>ok</strError><iErrorCode>7</iErrorCode></base>";
    const std::string service = "<service><strName>host-7</strName><bOnline>1</bOnline></service>";
    // The layout has "service" before "base", but a reply may hold them either way round. Elements
    // are matched by name, and both orders must give the same values.
    for (const std::string& body : {service + base, base + service}) {
        SS::UpdateServiceStateReply reply;
        ASSERT_TRUE(readXml(reply, "<UpdateServiceStateReply>" + body + "</UpdateServiceStateReply>")) << body;
        EXPECT_TRUE(reply.base.Value().bSuccess.Value());
        EXPECT_EQ(text(reply.base.Value().strError), "ok");
        EXPECT_EQ(reply.base.Value().iErrorCode.Value(), 7);
        EXPECT_EQ(text(reply.service.Value().strName), "host-7");
        EXPECT_TRUE(reply.service.Value().bOnline.Value());
    }

    // A reply without the GUID is still a good read. The member stays cleared, so the caller has
    // to test for that before using it.
    SS::RegisterServiceReply noGuid;
    ASSERT_TRUE(readXml(noGuid, "<RegisterServiceReply>" + base + "</RegisterServiceReply>"));
    EXPECT_TRUE(noGuid.guidService.Value().isCleared());
    SS::RegisterServiceReply withGuid;
    ASSERT_TRUE(readXml(withGuid, "<RegisterServiceReply>" + base + "<guidService>" + guid +
                                      "</guidService></RegisterServiceReply>"));
    EXPECT_EQ(withGuid.guidService.Value(), GuidA);

    // No base: failure with code 0 and no text.
    SS::UnregisterServiceReply noBase;
    // The unknown element "other" is passed over and does not make the read fail.
    ASSERT_TRUE(readXml(noBase, "<UnregisterServiceReply><other>1</other></UnregisterServiceReply>"));
    EXPECT_FALSE(noBase.base.Value().bSuccess.Value());
    EXPECT_EQ(noBase.base.Value().iErrorCode.Value(), 0);
    EXPECT_EQ(noBase.base.Value().strError.Value().str(), nullptr);

    // A second base fails the whole read.
    SS::UpdateServiceRegistrationReply twice;
    EXPECT_FALSE(readXml(twice, "<UpdateServiceRegistrationReply>" + base + base + "</UpdateServiceRegistrationReply>"));
}

TEST(ServiceRecords, Notifications)
{
    SS::ServiceConnectNotification connect;
    // The parameters are one string to this record. The space between the two numbers is kept, and
    // splitting them is left to whoever uses the text.
    ASSERT_TRUE(readXml(connect, "<ServiceConnectNotification><strCommand>connect</strCommand>"
                                 "<strParameters>123 456</strParameters></ServiceConnectNotification>"));
    EXPECT_EQ(text(connect.strCommand), "connect");
    EXPECT_EQ(text(connect.strParameters), "123 456");
    SS::ServiceConnectNotification repeated;
    // A repeated element fails the read, so neither the first nor the last value silently wins.
    EXPECT_FALSE(readXml(repeated, "<ServiceConnectNotification><strCommand>a</strCommand>"
                                   "<strCommand>b</strCommand></ServiceConnectNotification>"));

    // The record does not check or tidy the address: mixed case, hyphens, outer spaces and plain
    // nonsense all arrive unchanged. Code that uses the text has to validate it itself.
    for (const std::string mac : {"00:1A:2b:3C:4d:5E", " 00-1a-2b ", "not a mac"}) {
        SS::ServiceWOLNotification wol;
        ASSERT_TRUE(readXml(wol, "<ServiceWOLNotification><strMACAddress>" + mac +
                                     "</strMACAddress></ServiceWOLNotification>"));
        EXPECT_EQ(text(wol.strMACAddress), mac);
    }
    SS::ServiceWOLNotification empty;
    // An element that is present but empty reads as a null string, the same as one that is absent.
    // The read itself succeeds.
    ASSERT_TRUE(readXml(empty, "<ServiceWOLNotification><strMACAddress></strMACAddress></ServiceWOLNotification>"));
    EXPECT_EQ(empty.strMACAddress.Value().str(), nullptr);

    SS::ServiceAutoUpdateNotification update;
    // The ampersand arrives as a named entity here, where the escaping test above showed numeric
    // references. The query string must come out with a single plain "&".
    ASSERT_TRUE(readXml(update, "<ServiceAutoUpdateNotification><strUpdateURL>https://u/p?a=1&amp;b=2</strUpdateURL>"
                                "</ServiceAutoUpdateNotification>"));
    EXPECT_EQ(text(update.strUpdateURL), "https://u/p?a=1&b=2");
}

}  // namespace
