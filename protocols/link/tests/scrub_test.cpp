// Secrets are removed from logged header texts; everything else stays.

#include <gtest/gtest.h>

#include <string>

#include "FComHeaderScrub.h"
#include "FComStructs.h"
#include "record_walk.h"

using namespace FSpace;
using namespace std::string_literals;

namespace {

// Passes the length explicitly and builds the result from the reported length, so a NUL inside the
// text is compared as data and does not cut either side short.
std::string scrubbed(const std::string& text)
{
    const FMStr<char> out = FComScrubHeader(text.data(), static_cast<long>(text.size()));
    return std::string(out.c_str(), static_cast<size_t>(out.length()));
}

TEST(HeaderScrub, Cases)
{
    // Each case pairs a header with the text expected in the log. The tags of a secret stay and
    // only what lies between them goes. Names match as a whole and by case, so pwdHint and Pwd are
    // kept. Tags inside a secret are counted: an inner pwd element's end tag does not end the
    // outer one. A secret that is never closed takes the rest of the text with it.
    const struct {
        const char* what;
        // A std::string and not a character pointer, because the case with embedded NULs needs its
        // full length.
        std::string header;
        std::string logged;
    } cases[] = {
        {"each secret name",
         "<R><pwd>a</pwd><strPassword>b</strPassword><strNewPassword>c</strNewPassword>"
         "<strSessionPassword>d</strSessionPassword><strLogonPassword>e</strLogonPassword>"
         "<strAuthorizationPIN>1234</strAuthorizationPIN></R>",
         "<R><pwd></pwd><strPassword></strPassword><strNewPassword></strNewPassword>"
         "<strSessionPassword></strSessionPassword><strLogonPassword></strLogonPassword>"
         "<strAuthorizationPIN></strAuthorizationPIN></R>"},
        {"other elements stay byte for byte",
         "<SessionConnect><iSessionId>77</iSessionId><strSessionPassword>s3cret</strSessionPassword>"
         "<strSessionUsername>Ann</strSessionUsername></SessionConnect>",
         "<SessionConnect><iSessionId>77</iSessionId><strSessionPassword></strSessionPassword>"
         "<strSessionUsername>Ann</strSessionUsername></SessionConnect>"},
        {"at any depth",
         "<UpdateReservation><base></base><reservation><strName>x</strName><strPassword>deep</strPassword>"
         "</reservation></UpdateReservation>",
         "<UpdateReservation><base></base><reservation><strName>x</strName><strPassword></strPassword>"
         "</reservation></UpdateReservation>"},
        {"elements nested inside a secret go with its content",
         "<R><pwd>a<x>b</x><pwd>c</pwd>d</pwd><y>kept</y></R>", "<R><pwd></pwd><y>kept</y></R>"},
        {"empty and self-closing secrets", "<R><pwd></pwd><strPassword/><strPassword /></R>",
         "<R><pwd></pwd><strPassword/><strPassword /></R>"},
        {"escaped content", "<R><pwd>a&#60;/pwd&#62;b&amp;c&#34;</pwd><n>&amp;</n></R>",
         "<R><pwd></pwd><n>&amp;</n></R>"},
        {"names that only begin or end with a secret name",
         "<R><pwdHint>h</pwdHint><strPasswordOld>o</strPasswordOld><xpwd>x</xpwd><Pwd>P</Pwd>"
         "<strAuthorizationPINs>p</strAuthorizationPINs></R>",
         "<R><pwdHint>h</pwdHint><strPasswordOld>o</strPasswordOld><xpwd>x</xpwd><Pwd>P</Pwd>"
         "<strAuthorizationPINs>p</strAuthorizationPINs></R>"},
        {"a secret name as text is not a tag", "<R><n>pwd</n><pwd>z</pwd></R>", "<R><n>pwd</n><pwd></pwd></R>"},
        {"start tag with attributes or blanks", "<R><pwd a=\"1\">z</pwd><pwd\n>y</pwd></R>",
         "<R><pwd a=\"1\"></pwd><pwd\n></pwd></R>"},
        // Like the system's reader, the scan knows no comments or character
        // data: such markup inside a secret opens an element that never
        // closes, so the rest goes too.
        {"comment and character data inside a secret", "<R><pwd><!-- c --><![CDATA[z]]>s</pwd><n>k</n></R>",
         "<R><pwd>"},
        {"a secret inside a comment is still removed", "<!-- <pwd>x</pwd> --><R/>", "<!-- <pwd></pwd> --><R/>"},
        {"a secret behind a tag without its '>'", "<R <pwd>secret</pwd></R>", "<R <pwd></pwd></R>"},
        {"a '<' inside a secret's content", "<R><pwd>a<<b>c</b>d</pwd><n/></R>", "<R><pwd></pwd><n/></R>"},
        {"unclosed secret loses the rest", "<R><pwd>secret and more", "<R><pwd>"},
        {"unclosed tag inside a secret", "<R><pwd>a<b", "<R><pwd>"},
        {"unfinished start tag", "<R><pwd", "<R><pwd"},
        {"stray end tag", "<R></pwd>x</R>", "<R></pwd>x</R>"},
        {"no markup", "plain text", "plain text"},
        {"8-bit bytes pass", "<R><n>\xC3\xA9\xFF</n><pwd>\xC3\xA9</pwd></R>", "<R><n>\xC3\xA9\xFF</n><pwd></pwd></R>"},
        {"embedded NUL is data", "<R><n>a\0b</n><pwd>c\0d</pwd></R>"s, "<R><n>a\0b</n><pwd></pwd></R>"s},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The comparison covers the whole text, so a case fails for a leftover secret as well as
        // for any change to the elements around it.
        EXPECT_EQ(scrubbed(c.header), c.logged);
    }
}

TEST(HeaderScrub, NulTerminatedAndNullText)
{
    // Without a length the text is taken up to its terminating NUL.
    EXPECT_STREQ(FComScrubHeader("<a><pwd>x</pwd></a>").c_str(), "<a><pwd></pwd></a>");
    // A null pointer gives an empty result, so a caller may log a missing header without testing
    // for it first.
    EXPECT_EQ(FComScrubHeader(nullptr).length(), 0);
    // A length of 0 means empty text; it is not a request to measure the string. A negative length
    // is treated the same way.
    EXPECT_EQ(FComScrubHeader("<a/>", 0).length(), 0);
    EXPECT_EQ(FComScrubHeader("<a/>", -1).length(), 0);
}

TEST(HeaderScrub, NoSecretOfAnyRecordReachesTheLog)
{
    // Real headers with every secret member filled.
    Structs::LoginUser login;
    login.strUsername = L"ann";
    login.strPassword = L"hunter2";
    login.strNewPassword = L"hunter3";
    Structs::SessionOpen open;
    open.strSessionPassword = L"sesspw";
    open.strLogonPassword = L"logonpw";
    Structs::GetUsersChunk chunk;
    // This password sits in a nested record, so the scan has to find it below the top level of the
    // header.
    chunk.user->strPassword = L"userpw";
    Structs::XMLRPCGrantAccessPending pending;
    pending.strAuthorizationPIN = L"4711";
    Structs::SessionSetPassword setPassword;
    // The value contains characters with a meaning in markup. The writer escapes them, so the
    // search below looks only for the leading part, which escaping leaves as it is.
    setPassword.pwd = L"newsess&<pw>";

    // The headers come from the record writer itself, so the element names are those really sent
    // and not names retyped for the test.
    const std::string headers[] = {kmo_records::wireXml(login), kmo_records::wireXml(open),
                                   kmo_records::wireXml(chunk), kmo_records::wireXml(pending),
                                   kmo_records::wireXml(setPassword)};
    for (const std::string& header : headers) {
        SCOPED_TRACE(header);
        const std::string logged = scrubbed(header);
        // One prefix covers both the old and the new login password. Every header is searched for
        // all the values, not just for its own.
        for (const char* secret : {"hunter", "sesspw", "logonpw", "userpw", "4711", "newsess"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        }
    }
    // Finding no secret would also hold for an empty log text, so one header is compared in full:
    // the user name and the emptied elements must remain.
    EXPECT_EQ(scrubbed(kmo_records::wireXml(login)),
              "<LoginUser><strUsername>ann</strUsername><strPassword></strPassword>"
              "<strNewPassword></strNewPassword></LoginUser>");
}

}  // namespace
