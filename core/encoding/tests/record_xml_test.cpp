/*
 * Typed GoogleTest suite for the XML writer and reader of FEncXmlTools, run once for char
 * documents and once for wchar_t documents. The record types below carry the member kinds under
 * test; the fixture writes them to text, compares it with literals widened by X, and reads
 * hand-written XML back into records. The omitEmpty flag runs through most tests: it drops zero
 * numbers and empty arrays but keeps booleans, times, GUIDs and nested record tags. Failure tests
 * also check what the record holds afterwards, since members read before the failure keep their
 * new values. A last untyped test compares how the two widths convert text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FEncStruct.h"
#include "value_records.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;

// A boolean needs its own record because its rules differ from those of numbers: false is written
// even when empty members are omitted.
struct Flags : F_RECORD(Flags) {
    F_MEMBER(bool, bOn);
    F_RECORD_END;
};

// Declaration order is the order of elements in the output and also the order in which the reader
// fills members. DuplicateElementFailsTheRead relies on iByte, iPort and iValue standing in this
// order.
struct Numbers : F_RECORD(Numbers) {
    F_MEMBER(unsigned char, iByte);
    F_MEMBER(signed char, iSmall);
    F_MEMBER(unsigned short, iPort);
    F_MEMBER(short, iDelta);
    F_MEMBER(unsigned int, iCount);
    F_MEMBER(int, iValue);
    F_MEMBER(unsigned long long, iHuge);
    F_MEMBER(long long, iBig);
    F_MEMBER(float, fRatio);
    F_MEMBER(double, dRatio);
    F_RECORD_END;
};

// The third macro argument is the member's initial value, so the two pointer members hold "fixed"
// from construction. They are written like other texts, but a read leaves them unchanged.
struct Texts : F_RECORD(Texts) {
    F_MEMBER(FGStr<char>, sNarrow);
    F_MEMBER(FGStr<wchar_t>, sWide);
    F_MEMBER(const char*, pNarrow, "fixed");
    F_MEMBER(const wchar_t*, pWide, L"fixed");
    F_RECORD_END;
};

struct Stamps : F_RECORD(Stamps) {
    F_MEMBER(FTime, tWhen);
    F_MEMBER(FGUID, gId);
    F_RECORD_END;
};

// The character members sit between two ints so that a test can tell what was handled before the
// failing member and what was never reached.
struct WithChar : F_RECORD(WithChar) {
    F_MEMBER(int, iBefore);
    F_MEMBER(char, cLetter);
    F_MEMBER(wchar_t, cWide);
    F_MEMBER(int, iAfter);
    F_RECORD_END;
};

// iValue comes before the binary member so that a failed read still shows its partial result.
struct WithBinary : F_RECORD(WithBinary) {
    F_MEMBER(int, iValue);
    F_MEMBER(TFBinary<unsigned char>, bData);
    F_RECORD_END;
};

// Mixes a member without content (none), a nested record and arrays of three item types, whose
// items are written under the names string, double and bool.
struct Outer : F_RECORD(Outer) {
    F_MEMBER(int, iFirst);
    F_MEMBER(Structs::Empty, none);
    F_MEMBER(Structs::SessionConnectedBase, inner);
    F_MEMBER(FArrayOf<FGStr<wchar_t>>, names);
    F_MEMBER(FArrayOf<double>, ratios);
    F_MEMBER(FArrayOf<bool>, flags);
    F_RECORD_END;
};

// The binary items can't be read from XML, which makes the array itself fail.
struct Blobs : F_RECORD(Blobs) {
    F_MEMBER(FArrayOf<TFBinary<unsigned char>>, blobs);
    F_RECORD_END;
};

// The expected text in the variant's width: each byte zero-extended.
template <class T>
std::basic_string<T> X(const char* text)
{
    std::basic_string<T> out;
    for (const char* p = text; *p; ++p) {
        // Going through unsigned char matters where char is signed: byte 0xE9 must become the wide
        // unit 0xE9, not a negative value extended with one bits.
        out.push_back(T(static_cast<unsigned char>(*p)));
    }
    return out;
}

template <class T>
std::basic_string<T> text(const FMStr<T>& out)
{
    // Uses the builder's own length, so the comparison covers all that was appended and doesn't
    // stop at a zero unit.
    return std::basic_string<T>(out.c_str(), static_cast<size_t>(out.length()));
}

// T is the character type of the XML text. The helpers are inherited from a base that depends on
// the type parameter, so test bodies must call them through this->, and readMember also needs the
// template keyword.
template <class T>
class RecordXml : public ::testing::Test {
protected:
    using Tools = FEncXmlTools<T>;

    // Expects success, so it can't be used for a record that the writer refuses, such as
    // Structs::Empty; such tests call serializeStructure directly.
    static std::basic_string<T> write(const TFStructuralBase<char>& record, bool omitEmpty)
    {
        FMStr<T> out;
        EXPECT_TRUE(Tools::serializeStructure(record, out, omitEmpty));
        return text(out);
    }

    // Returns the reader's result unchecked, because several tests expect false. The record may be
    // partly filled in that case.
    static bool read(TFStructuralBase<char>& record, const char* xml)
    {
        const std::basic_string<T> wide = X<T>(xml);
        return Tools::deserializeStructure(record, wide.c_str());
    }

    // Reads one member's element text into a fresh record of class R.
    template <class R>
    static R readMember(const char* member, const char* value)
    {
        // The record starts from its constructed values, so nothing carries over between cases.
        // The literal root tag R is unrelated to the template parameter; it works for any record
        // because the reader doesn't compare the root's name.
        R record;
        const std::string xml = std::string("<R><") + member + ">" + value + "</" + member + "></R>";
        EXPECT_TRUE(read(record, xml.c_str())) << xml;
        return record;
    }
};

using Widths = ::testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(RecordXml, Widths);

TYPED_TEST(RecordXml, SmallRecordExactlyWithAndWithoutOmittingEmptyMembers)
{
    Structs::SessionConnectedBase record;
    record.iSession = 123456;
    record.iSessionKey = 0;
    record.iClientId = 2;
    // With omission on, the zero iSessionKey loses its whole element, while the order of the
    // others stays as declared.
    EXPECT_EQ(this->write(record, true),
              X<TypeParam>("<SessionConnectedBase><iSession>123456</iSession><iClientId>2</iClientId>"
                           "</SessionConnectedBase>"));
    EXPECT_EQ(this->write(record, false),
              X<TypeParam>("<SessionConnectedBase><iSession>123456</iSession><iSessionKey>0</iSessionKey>"
                           "<iClientId>2</iClientId></SessionConnectedBase>"));
}

TYPED_TEST(RecordXml, SerializingAppendsToTheBuilder)
{
    Structs::SessionConnectedBase record;
    FMStr<TypeParam> out;
    // A one-unit array instead of a string literal, whose width couldn't follow TypeParam. It has
    // no terminator, hence the explicit length in append.
    const TypeParam prefix[] = {TypeParam('x')};
    out.append(prefix, 1);
    EXPECT_TRUE(FEncXmlTools<TypeParam>::serializeStructure(record, out, true));
    // The three zero members vanish, yet the record's own tags are written and the prefix
    // survives.
    EXPECT_EQ(text(out), X<TypeParam>("x<SessionConnectedBase></SessionConnectedBase>"));
}

TYPED_TEST(RecordXml, WholeRecordWithNestedRecordAndArrays)
{
    Structs::Session session;
    // A fresh Session already holds 42 and "Weekly", which is why these appear without being set
    // here.
    EXPECT_EQ(this->write(session, false),
              X<TypeParam>("<Session><iSessionId>42</iSessionId><sTopic>Weekly</sTopic>"
                           "<connected><iSession>0</iSession><iSessionKey>0</iSessionKey><iClientId>0</iClientId>"
                           "</connected><clients></clients><ranks></ranks></Session>"));
    // Omission removes the two empty arrays completely, but the nested record keeps an empty tag
    // pair even though its three members are zero.
    EXPECT_EQ(this->write(session, true),
              X<TypeParam>("<Session><iSessionId>42</iSessionId><sTopic>Weekly</sTopic><connected></connected>"
                           "</Session>"));

    Structs::Client client;
    client.iClientId = 3;
    client.sName = L"Ann";
    session.clients.ArrayAdd(client);
    session.ranks.ArrayAdd(1);
    session.ranks.ArrayAdd(0);
    session.ranks.ArrayAdd(-2);
    // Omission reaches into arrays: ranks 1, 0, -2 come out as two items, 1 and -2. The client's
    // false bPresenter is kept, since booleans aren't dropped.
    EXPECT_EQ(this->write(session, true),
              X<TypeParam>("<Session><iSessionId>42</iSessionId><sTopic>Weekly</sTopic><connected></connected>"
                           "<clients><Client><iClientId>3</iClientId><sName>Ann</sName><bPresenter>false</bPresenter>"
                           "</Client></clients><ranks><int>1</int><int>-2</int></ranks></Session>"));
}

TYPED_TEST(RecordXml, ValueElementsOfEachType)
{
    Numbers numbers;
    // The integers sit at the limits of their types, except iValue, so a conversion through a type
    // that is too narrow or of the wrong signedness would show in the text.
    numbers.iByte = 255;
    numbers.iSmall = -128;
    numbers.iPort = 65535;
    numbers.iDelta = -32768;
    numbers.iCount = 4294967295u;
    numbers.iValue = -7;
    numbers.iHuge = 18446744073709551615ull;
    // Written as a subtraction because 9223372036854775808 doesn't fit in long long, so the
    // minimum can't be formed by negating a literal.
    numbers.iBig = -9223372036854775807LL - 1;
    numbers.fRatio = 0.25f;
    numbers.dRatio = -1.5;
    EXPECT_EQ(this->write(numbers, true),
              X<TypeParam>("<Numbers><iByte>255</iByte><iSmall>-128</iSmall><iPort>65535</iPort><iDelta>-32768</iDelta>"
                           "<iCount>4294967295</iCount><iValue>-7</iValue><iHuge>18446744073709551615</iHuge>"
                           "<iBig>-9223372036854775808</iBig><fRatio>.25</fRatio><dRatio>-1.5</dRatio></Numbers>"));

    Stamps stamps;
    // The 789 milliseconds are set to show that the written time stops at whole seconds.
    stamps.tWhen = FTime(2024, 2, 3, 4, 5, 6, 789);
    // The decimal arguments map to the text as 1596 = 063c and 19775 = 4d3f, but 43677 = 0xaa9d
    // appears as 9daa, low byte first. The remaining six values follow as single bytes, 175 = af
    // through 211 = d3.
    stamps.gId = FGUID(0xa438add2, 1596, 19775, 43677, 175, 183, 240, 89, 92, 211);
    EXPECT_EQ(this->write(stamps, true),
              X<TypeParam>("<Stamps><tWhen>2024-02-03T04:05:06</tWhen>"
                           "<gId>{a438add2-063c-4d3f-9daa-afb7f0595cd3}</gId></Stamps>"));
    // A cleared time and GUID are written too.
    EXPECT_EQ(this->write(Stamps(), true),
              X<TypeParam>("<Stamps><tWhen>0000-00-00T00:00:00</tWhen>"
                           "<gId>{00000000-0000-0000-0000-000000000000}</gId></Stamps>"));
}

TYPED_TEST(RecordXml, BooleanFalseIsWrittenEvenWhenOmitting)
{
    EXPECT_EQ(this->write(Flags(), true), X<TypeParam>("<Flags><bOn>false</bOn></Flags>"));
}

TYPED_TEST(RecordXml, DoubleTextWithAndWithoutOmitting)
{
    Numbers numbers;
    numbers.dRatio = 0.5;
    FMStr<TypeParam> plain;
    // The omission flag also changes the format of a fraction: 0.5 when it is off, .5 when it is
    // on.
    FEncXmlTools<TypeParam>::serializeValue(numbers.dRatio, plain, false, false);
    EXPECT_EQ(text(plain), X<TypeParam>("<dRatio>0.5</dRatio>"));
    FMStr<TypeParam> omitted;
    FEncXmlTools<TypeParam>::serializeValue(numbers.dRatio, omitted, true, false);
    EXPECT_EQ(text(omitted), X<TypeParam>("<dRatio>.5</dRatio>"));
    numbers.dRatio = 0.0;
    FMStr<TypeParam> zero;
    // Leaving out a zero counts as success: the call returns true although nothing was appended.
    EXPECT_TRUE(FEncXmlTools<TypeParam>::serializeValue(numbers.dRatio, zero, true, false));
    EXPECT_EQ(zero.length(), 0);
}

TYPED_TEST(RecordXml, ArrayItemsTakeTheirTypeNames)
{
    Outer outer;
    outer.names.ArrayAdd(FGStr<wchar_t>(L"a"));
    outer.ratios.ArrayAdd(0.5);
    outer.flags.ArrayAdd(false);
    FMStr<TypeParam> out;
    // The three calls append to one builder, so the expected text is their concatenation. Omission
    // is off only for ratios, which gives 0.5 its leading zero. The false item in flags survives
    // omission, unlike a zero in an int array.
    FEncXmlTools<TypeParam>::serializeValue(outer.names, out, true, false);
    FEncXmlTools<TypeParam>::serializeValue(outer.ratios, out, false, false);
    FEncXmlTools<TypeParam>::serializeValue(outer.flags, out, true, false);
    EXPECT_EQ(text(out), X<TypeParam>("<names><string>a</string></names><ratios><double>0.5</double></ratios>"
                                      "<flags><bool>false</bool></flags>"));
}

TYPED_TEST(RecordXml, EmptyRecordsAreNotWritten)
{
    FMStr<TypeParam> out;
    // A record without members gives false and no text, even with omission off. As the member none
    // of Outer it is just skipped, and the outer record still succeeds.
    EXPECT_FALSE(FEncXmlTools<TypeParam>::serializeStructure(Structs::Empty(), out, false));
    EXPECT_EQ(out.length(), 0);
    Outer outer;
    EXPECT_EQ(this->write(outer, true), X<TypeParam>("<Outer><inner></inner></Outer>"));
}

TYPED_TEST(RecordXml, CharMembersCannotBeWrittenAndNeedText)
{
    WithChar record;
    record.iBefore = 1;
    FMStr<TypeParam> out;
    // Omission is on and cLetter was never set, yet the writer still throws.
    EXPECT_THROW(FEncXmlTools<TypeParam>::serializeStructure(record, out, true), FInvalidOperationException);
    // What came before the member stays in the builder.
    EXPECT_EQ(text(out), X<TypeParam>("<WithChar><iBefore>1</iBefore>"));

    // This local hides the fixture's read function, so the calls below have to name it through
    // this->.
    WithChar read;
    try {
        this->read(read, "<WithChar><iBefore>5</iBefore><cLetter></cLetter><iAfter>6</iAfter></WithChar>");
        ADD_FAILURE() << "no exception";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
    // The exception leaves a half-read record: iBefore has its new value 5, while iAfter was not
    // reached and stays 0.
    EXPECT_EQ(read.iBefore.Value(), 5);
    EXPECT_EQ(read.iAfter.Value(), 0);

    // A longer text is accepted and its first unit is taken, x from xy. The character reference
    // 228 is decoded first and gives 0xE4.
    ASSERT_TRUE(this->read(read, "<WithChar><cLetter>xy</cLetter><cWide>&#228;</cWide></WithChar>"));
    EXPECT_EQ(read.cLetter.Value(), 'x');
    EXPECT_EQ(read.cWide.Value(), L'\xE4');
}

struct BoolCase {
    const char* text;
    bool expected;
};

TYPED_TEST(RecordXml, BooleanReadingRules)
{
    // A text is true if it spells "true" in one of the tested casings or if its leading integer is
    // nonzero. So 1.5 counts as 1 and is true, 0.9 stops at 0 and is false, and 4294967296 is
    // 2^32, which wraps to 0 in 32 bits. A leading space isn't skipped.
    const BoolCase cases[] = {{"TRUE", true},  {"True", true},  {"true", true},   {" true", false}, {"yes", false},
                              {"on", false},   {"1", true},     {"-7", true},     {"12", true},     {"0", false},
                              {"00", false},   {"0.9", false},  {"-", false},     {".", false},     {"", false},
                              {"tru", false},  {"truex", false}, {"1.5", true},   {"4294967296", false}};
    for (const BoolCase& c : cases) {
        SCOPED_TRACE(c.text);
        Flags flags;
        // Starts from the opposite value, so a read that leaves the member alone fails the case.
        flags.bOn = !c.expected;
        const std::string xml = std::string("<Flags><bOn>") + c.text + "</bOn></Flags>";
        ASSERT_TRUE(this->read(flags, xml.c_str()));
        EXPECT_EQ(flags.bOn.Value(), c.expected);
    }
}

TYPED_TEST(RecordXml, NumbersAreReadWithoutRangeCheckAndNeverFail)
{
    // 300 wraps in eight bits: 300 - 256 = 44.
    EXPECT_EQ(this->template readMember<Numbers>("iByte", "300").iByte.Value(), 44);
    // For an unsigned member the minus sign isn't accepted, so parsing ends before the first digit
    // and gives 0. The plus sign of "+80" below ends the same way.
    EXPECT_EQ(this->template readMember<Numbers>("iCount", "-5").iCount.Value(), 0u);
    EXPECT_EQ(this->template readMember<Numbers>("iValue", "12ab").iValue.Value(), 12);
    EXPECT_EQ(this->template readMember<Numbers>("iValue", "-2147483648").iValue.Value(), -2147483647 - 1);
    EXPECT_EQ(this->template readMember<Numbers>("iValue", "").iValue.Value(), 0);
    EXPECT_EQ(this->template readMember<Numbers>("iSmall", "-5x").iSmall.Value(), -5);
    EXPECT_EQ(this->template readMember<Numbers>("iPort", "+80").iPort.Value(), 0);
    // 99999999999999999999999 modulo 2^64
    EXPECT_EQ(this->template readMember<Numbers>("iHuge", "99999999999999999999999").iHuge.Value(),
              200376420520689663ull);
    EXPECT_EQ(this->template readMember<Numbers>("iBig", "-12").iBig.Value(), -12);
    // References are decoded before the number is parsed: &#x31; is the digit 1, and with the 2
    // after it gives 12.
    EXPECT_EQ(this->template readMember<Numbers>("iValue", "&#x31;2").iValue.Value(), 12);
}

// Texts and times are read where they stand, up to the element's end and
// no further, and cut at a decoded zero as a terminated copy would be.
TYPED_TEST(RecordXml, WideTextsAndTimesEndWithTheirElement)
{
    const struct {
        const char* text;
        const wchar_t* wide;
    } texts[] = {{"plain", L"plain"}, {"", L""}, {"a&amp;b", L"a&b"}, {"ab&#0;cd", L"ab"}, {"\xE9\x7F", L"\xE9\x7F"}};
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        const Texts read = this->template readMember<Texts>("sWide", c.text);
        EXPECT_STREQ(read.sWide->c_str(), c.wide);
    }
    const struct {
        const char* text;
        // A reference inside a time is decoded like in text, so &#58; serves as the colon. A text
        // without seconds isn't read in part; the result is the cleared time, the same as for an
        // empty element.
        const char* expected;
    } times[] = {{"2021-03-04T05:06:07", "2021-03-04T05:06:07"},
                 {"2021-03-04T05&#58;06:07", "2021-03-04T05:06:07"},
                 {"2021-03-04T05:06:07&#0;T9", "2021-03-04T05:06:07"},
                 {"2021-03-04T05:06", "0000-00-00T00:00:00"},
                 {"", "0000-00-00T00:00:00"}};
    for (const auto& c : times) {
        SCOPED_TRACE(c.text);
        const Stamps read = this->template readMember<Stamps>("tWhen", c.text);
        EXPECT_STREQ(read.tWhen->toCString().c_str(), c.expected);
    }
}

TYPED_TEST(RecordXml, FractionsAreReadDigitByDigit)
{
    const struct {
        const char* text;
        double expected;
    } cases[] = {{"0.5", 0.5}, {".5", 0.5}, {"-0.25", -0.25}, {"3.", 3.0}, {"12.125", 12.125}, {"7", 7.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // These fractions are exact in binary, so doubles can be compared for equality. The
        // decimal fraction below isn't and needs a tolerance.
        EXPECT_EQ(this->template readMember<Numbers>("dRatio", c.text).dRatio.Value(), c.expected);
        // Float arithmetic: each digit's weight is a rounded float.
        EXPECT_FLOAT_EQ(this->template readMember<Numbers>("fRatio", c.text).fRatio.Value(), static_cast<float>(c.expected));
    }
    EXPECT_NEAR(this->template readMember<Numbers>("dRatio", "0.123456789012345").dRatio.Value(), 0.123456789012345,
                1e-16);
    // A double written with its 20 fraction digits reads back within rounding.
    Numbers numbers;
    // Written with omission on, the value starts with a bare point, so this also shows that the
    // reader accepts the writer's short form.
    numbers.dRatio = 1.0 / 3.0;
    Numbers back;
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(back, this->write(numbers, true).c_str()));
    EXPECT_NEAR(back.dRatio.Value(), 1.0 / 3.0, 1e-15);
}

TYPED_TEST(RecordXml, DuplicateElementFailsTheRead)
{
    Numbers numbers;
    numbers.iPort = 1;
    numbers.iValue = 2;
    // The reader goes by the record's members, not by the document. It fills iByte, fails at iPort
    // because two elements match, and never gets to iValue, although that element stands before
    // the duplicate.
    EXPECT_FALSE(this->read(numbers, "<Numbers><iByte>9</iByte><iPort>3</iPort><iValue>5</iValue>"
                                     "<iPort>4</iPort></Numbers>"));
    EXPECT_EQ(numbers.iByte.Value(), 9);   // read before the duplicate
    EXPECT_EQ(numbers.iPort.Value(), 1);   // the duplicated member
    EXPECT_EQ(numbers.iValue.Value(), 2);  // later members are not reached
}

TYPED_TEST(RecordXml, RootTagExtraChildrenAttributesAndMissingElements)
{
    Structs::SessionConnectedBase record;
    record.iSessionKey = 77;
    // The root's name, attributes, unknown children and loose text don't disturb the read, and a
    // nested element adds nothing to the value 6. The absent iSessionKey keeps its 77.
    ASSERT_TRUE(this->read(record, "<Other a=\"1\"><iSession x=\"y\">5</iSession><unknown>9</unknown>"
                                   "<iClientId>6<b>ignored</b></iClientId>text</Other>"));
    EXPECT_EQ(record.iSession.Value(), 5);
    EXPECT_EQ(record.iSessionKey.Value(), 77);
    EXPECT_EQ(record.iClientId.Value(), 6);

    EXPECT_FALSE(FEncXmlTools<TypeParam>::deserializeStructure(record, static_cast<const TypeParam*>(nullptr)));
    EXPECT_FALSE(this->read(record, ""));
    EXPECT_FALSE(this->read(record, "<Other><iSession>1</iSession>"));
    // The unclosed document contained iSession 1, but the record still holds 5: malformed XML is
    // rejected before members are assigned.
    EXPECT_EQ(record.iSession.Value(), 5);

    // A member the writer left out keeps its constructed value.
    Numbers zero;
    // Zero is left out of the text, so reading into a record that already holds 3 can't restore
    // it. A round trip with omission reproduces the source only if the target's omitted members
    // start out zero or empty.
    zero.iValue = 0;
    Numbers fresh;
    fresh.iValue = 3;
    const std::basic_string<TypeParam> xml = this->write(zero, true);
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(fresh, xml.c_str()));
    EXPECT_EQ(fresh.iValue.Value(), 3);
}

TYPED_TEST(RecordXml, ArraysOfRecordsRoundTripAndAppend)
{
    Structs::Session source;
    const wchar_t* names[] = {L"Ann", L"Bob", L"Cy"};
    for (int i = 0; i < 3; ++i) {
        Structs::Client client;
        client.iClientId = i + 1;
        client.sName = names[i];
        client.bPresenter = i == 1;
        source.clients.ArrayAdd(client);
    }
    // The arrow operator reaches through the member wrapper to the nested record.
    source.connected->iSession = 9;
    const std::basic_string<TypeParam> xml = this->write(source, true);

    Structs::Session copy;
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(copy, xml.c_str()));
    ASSERT_EQ(copy.clients.ArrayItemCount(), 3u);
    for (unsigned int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(copy.clients[i].iClientId.Value(), static_cast<int>(i + 1));
        EXPECT_STREQ(copy.clients[i].sName->c_str(), names[i]);
        EXPECT_EQ(copy.clients[i].bPresenter.Value(), i == 1);
        // Items made by the reader carry the type name Client, so writing the copy gives the same
        // tags. The nested record further down keeps its member name, connected.
        EXPECT_STREQ(copy.clients.ArrayItem(i)->Name().c_str(), "Client");
        EXPECT_STREQ(copy.clients[i].Name().c_str(), "Client");
    }
    EXPECT_EQ(copy.connected->iSession.Value(), 9);
    EXPECT_STREQ(copy.connected->Name().c_str(), "connected");
    EXPECT_EQ(this->write(copy, true), xml);

    // Reading into a filled record appends to its arrays and doesn't replace them: 3 + 3 = 6, with
    // the second Ann at index 3. Use a fresh record where replacement is wanted.
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(copy, xml.c_str()));
    EXPECT_EQ(copy.clients.ArrayItemCount(), 6u);
    EXPECT_STREQ(copy.clients[3].sName->c_str(), L"Ann");
}

TYPED_TEST(RecordXml, ScalarArraysTakeEveryChildAndLoseZeroItemsWhenOmitting)
{
    Structs::Session source;
    source.ranks.ArrayAdd(1);
    source.ranks.ArrayAdd(0);
    source.ranks.ArrayAdd(2);
    Structs::Session copy;
    // The zero between 1 and 2 is dropped on writing, so later items move up: 2 goes from index 2
    // to index 1. Omission doesn't preserve positions in scalar arrays.
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(copy, this->write(source, true).c_str()));
    ASSERT_EQ(copy.ranks.ArrayItemCount(), 2u);
    EXPECT_EQ(copy.ranks[0], 1);
    EXPECT_EQ(copy.ranks[1], 2);

    Structs::Session tagged;
    // Child elements become items whatever their tag, loose text between them is skipped, and an
    // empty element adds a 0.
    ASSERT_TRUE(this->read(tagged, "<Session><ranks><x>5</x>junk<int>-2</int><int/></ranks></Session>"));
    ASSERT_EQ(tagged.ranks.ArrayItemCount(), 3u);
    EXPECT_EQ(tagged.ranks[0], 5);
    EXPECT_EQ(tagged.ranks[1], -2);
    EXPECT_EQ(tagged.ranks[2], 0);

    Outer outer;
    ASSERT_TRUE(this->read(outer, "<Outer><names><string>a&amp;b</string><s></s></names>"
                                  "<ratios><double>-0.5</double></ratios></Outer>"));
    ASSERT_EQ(outer.names.ArrayItemCount(), 2u);
    EXPECT_STREQ(outer.names[0].c_str(), L"a&b");
    EXPECT_STREQ(outer.names[1].c_str(), L"");
    EXPECT_EQ(outer.ratios[0], -0.5);
}

TYPED_TEST(RecordXml, ArrayItemThatCannotBeReadFailsTheRead)
{
    Blobs blobs;
    // An item that can't be converted makes the whole read false, and no placeholder is left in
    // the array.
    EXPECT_FALSE(this->read(blobs, "<Blobs><blobs><x>ab</x></blobs></Blobs>"));
    EXPECT_EQ(blobs.blobs.ArrayItemCount(), 0u);

    // An array with no item type throws, whereas the unsupported item type above returned false.
    // The node is passed straight to deserializeValue because no record surrounds this array.
    FValueArrayBase untyped(FTypeNone);
    untyped.setName("items");
    FEncXmlDocument<TypeParam> document;
    ASSERT_TRUE(document.loadXml(X<TypeParam>("<items><a>1</a></items>").c_str()));
    try {
        FEncXmlTools<TypeParam>::deserializeValue(untyped, *document.m_root);
        ADD_FAILURE() << "no exception";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "not supported...");
        EXPECT_STREQ(e.where(), "XMLNode2Value()");
        EXPECT_STREQ(e.why(), "...and won't be on the future");
    }
}

TYPED_TEST(RecordXml, BinaryMemberReadsBackOnlyWhenOmitted)
{
    WithBinary record;
    record.iValue = 4;
    const std::basic_string<TypeParam> full = this->write(record, false);
    EXPECT_EQ(full, X<TypeParam>("<WithBinary><iValue>4</iValue><bData></bData></WithBinary>"));
    WithBinary back;
    // Even an empty bData element fails, because its presence alone makes the reader attempt the
    // binary member. With omission the element is missing, the member is skipped and the read
    // succeeds.
    EXPECT_FALSE(FEncXmlTools<TypeParam>::deserializeStructure(back, full.c_str()));
    EXPECT_EQ(back.iValue.Value(), 4);  // read before the failure

    const std::basic_string<TypeParam> omitted = this->write(record, true);
    WithBinary again;
    EXPECT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(again, omitted.c_str()));
    EXPECT_EQ(again.iValue.Value(), 4);
}

TYPED_TEST(RecordXml, TimeLosesMillisecondsGuidReadsEitherCase)
{
    Stamps source;
    source.tWhen = FTime(2024, 2, 3, 4, 5, 6, 789);
    Stamps back;
    ASSERT_TRUE(FEncXmlTools<TypeParam>::deserializeStructure(back, this->write(source, true).c_str()));
    EXPECT_EQ(back.tWhen->Second(), 6);
    EXPECT_EQ(back.tWhen->MilliSeconds(), 0);
    EXPECT_EQ(back.tWhen->Year(), 2024);

    // The reader takes a GUID without braces and in mixed case; toCString gives the braced,
    // lower-case form.
    ASSERT_TRUE(this->read(back, "<Stamps><gId>84C6EC26-9E3F-4ef5-A37F-69F6A92A645A</gId></Stamps>"));
    EXPECT_STREQ(back.gId->toCString().c_str(), "{84c6ec26-9e3f-4ef5-a37f-69f6a92a645a}");
}

TYPED_TEST(RecordXml, EscapedTextRoundTripsAndCStringsAreNotRead)
{
    Texts source;
    source.sWide = L"a<b>\"c\"&d'";
    source.sNarrow = "x&y";
    const std::basic_string<TypeParam> xml = this->write(source, true);
    // Angle brackets and double quotes become numeric references, the ampersand becomes &amp;, and
    // the apostrophe stays as it is.
    EXPECT_EQ(xml, X<TypeParam>("<Texts><sNarrow>x&amp;y</sNarrow><sWide>a&#60;b&#62;&#34;c&#34;&amp;d'</sWide>"
                                "<pNarrow>fixed</pNarrow><pWide>fixed</pWide></Texts>"));
    Texts back;
    ASSERT_TRUE(this->read(back, "<Texts><sNarrow>x&amp;y</sNarrow><sWide>a&#60;b&#62;&#34;c&#34;&amp;d'</sWide>"
                                 "<pNarrow>other</pNarrow></Texts>"));
    EXPECT_STREQ(back.sWide->c_str(), L"a<b>\"c\"&d'");
    EXPECT_STREQ(back.sNarrow->c_str(), "x&y");
    // The document said "other", but the pointer member keeps its constructed text and the read
    // still succeeds.
    EXPECT_STREQ(back.pNarrow.Value(), "fixed");
}

TEST(RecordXmlWidths, TextsConvertUnitByUnit)
{
    Texts source;
    // 0x263A doesn't fit in a byte, so the two writers must differ here: the narrow one keeps
    // 0x3A, a colon, and the wide one keeps the whole unit.
    source.sWide = L"\x263A\xE9";
    source.sNarrow = "\xE9";
    FMStr<char> narrow;
    FEncXmlTools<char>::serializeStructure(source, narrow, true);
    // The narrow writer keeps the low byte of each wide unit.
    EXPECT_STREQ(narrow.c_str(), "<Texts><sNarrow>\xE9</sNarrow><sWide>:\xE9</sWide><pNarrow>fixed</pNarrow>"
                                 "<pWide>fixed</pWide></Texts>");
    FMStr<wchar_t> wide;
    FEncXmlTools<wchar_t>::serializeStructure(source, wide, true);
    EXPECT_STREQ(wide.c_str(), L"<Texts><sNarrow>\xE9</sNarrow><sWide>\x263A\xE9</sWide><pNarrow>fixed</pNarrow>"
                               L"<pWide>fixed</pWide></Texts>");

    // The wide reader narrows to the low byte; the narrow one widens bytes.
    Texts fromWide;
    // 0x1E9 loses its high part and becomes the byte 0xE9.
    ASSERT_TRUE(FEncXmlTools<wchar_t>::deserializeStructure(fromWide, L"<Texts><sNarrow>\x1E9</sNarrow></Texts>"));
    EXPECT_STREQ(fromWide.sNarrow->c_str(), "\xE9");
    Texts fromNarrow;
    ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(fromNarrow, "<Texts><sWide>\xC3\xA9</sWide></Texts>"));
    // The two bytes C3 A9 become two wide units. They are not decoded as one UTF-8 character.
    EXPECT_STREQ(fromNarrow.sWide->c_str(), L"\xC3\xA9");
}

}  // namespace
