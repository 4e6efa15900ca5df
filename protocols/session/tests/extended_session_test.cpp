// The client session on its own: transports from the settings, the signer
// key, version texts, the log book, the update-location rewrite, the
// reservation and join-V2 inputs, the redirect take-over, the connection
// change handler and the forced disconnect. No server is needed.

#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FComExtendedSession.h"
#include "FComSessionPermissionKmo.h"
#include "FEncSettings.h"
#include "FLogFile.h"
#include "FLogMem.h"
#include "FSysInfoPaths.h"
#include "FSysVersionInfo.h"
#include "FTransferLog.h"
#include "PeerProcess.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Keeps only the low byte of each character, so the result is exact for ASCII texts alone. A null
// buffer and an empty text both give "".
std::string narrow(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// Hexadecimal DER of a fresh 1024-bit RSA public key with e = 65537.
std::string testKeyHex()
{
    // The key is generated once per process and then reused. DefaultKey and the expected values in
    // the key test each call this function and must see the same digits.
    static const std::string hex = [] {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::InvertibleRSAFunction priv;
        priv.Initialize(rng, 1024, CryptoPP::Integer(65537));
        CryptoPP::RSA::PublicKey pub(priv);
        CryptoPP::ByteQueue queue;
        pub.DEREncode(queue);
        std::string out;
        static const char digits[] = "0123456789abcdef";
        while (!queue.IsEmpty()) {
            CryptoPP::byte b = 0;
            queue.Get(b);
            // The high half of each byte goes first, so the 162 bytes of the encoding become 324
            // lowercase digits in DER order.
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        return out;
    }();
    return hex;
}

// Captures the global log (CNSLog) for its lifetime.
struct GlobalLog {
    // The book is created inside the initializer of bookRef and kept twice: bookRef is what the
    // global log is given, book is the typed pointer that texts() needs for lines(). Create this
    // object before the code whose lines are wanted, since earlier lines are not seen.
    GlobalLog() : bookRef(book = new RecordingLogBook()) { FTransferLog::useLogBook(bookRef); }
    // Installs an empty reference, not the book that was there before, so two of these must not be
    // nested: the inner one would end the capture of the outer one.
    ~GlobalLog() { FTransferLog::useLogBook(FRef<FLogBook>()); }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        // Only the first column of a line is taken. A line without columns is skipped because
        // line[0] would read past its end.
        for (const auto& line : book->lines()) {
            if (!line.empty()) {
                out.push_back(line[0]);
            }
        }
        return out;
    }
    RecordingLogBook* book;
    FRef<FLogBook> bookRef;
};

// The default signer key is the test key for every case here.
struct DefaultKey {
    // A session looks up its signer key while it is being constructed, so this object has to be
    // declared before the first session of a test. The setting is process-wide, which is why the
    // destructor passes nullptr instead of leaving the test key in place.
    DefaultKey() { FEncSettings::set(FEncSettings::SignerKey, testKeyHex().c_str()); }
    ~DefaultKey() { FEncSettings::set(FEncSettings::SignerKey, nullptr); }
};

// Keeps the order of the children, so a comparison with the result checks the sequence of the
// transports as well as their presence.
std::vector<std::string> names(const FComTransporterAggregator::Children& children)
{
    std::vector<std::string> out;
    for (long i = 0; i < children.getCount(); ++i) {
        out.push_back(children[i]->Name().c_str());
    }
    return out;
}

// Records the connectServer calls the connection-change handler makes.
class ConnectProbe : public FComExtendedSession {
public:
    ConnectProbe(bool client, FSessionSettings& settings) : FComExtendedSession(L"probe", client, settings) {}
    // Replaces the real connect: the argument is noted and the prepared answer returned, so no
    // connection is attempted. A null number is written as "<null>" to keep it apart from an empty
    // text.
    bool connectServer(const wchar_t* number) override
    {
        calls.push_back(number == nullptr ? std::string("<null>") : narrow(FGStr<wchar_t>(number)));
        return answer;
    }
    std::vector<std::string> calls;
    // What connectServer returns. A test sets it to false before raising the change to reach the
    // handler's error path.
    bool answer = true;
};

// Writes events of three kinds into one vector as text, so a test can compare their order across
// kinds. Enum values appear as plain numbers: an error with operation 16 and reason 1 becomes
// "error 16 1". The delegates hold a pointer to this object, so they must be removed before it
// goes out of scope.
struct Recorder {
    void onChange(FComSession*, FComSession::ConnectionChangeArg& arg)
    {
        events.push_back("change " + std::to_string(arg.connection) + " " + std::to_string(arg.value));
    }
    void onState(FComSession*, FComSession::StateType& state) { events.push_back("state " + std::to_string(state)); }
    void onError(FComSession*, FComSession::ErrorArg& arg)
    {
        events.push_back("error " + std::to_string(arg.operation) + " " + std::to_string(arg.reason));
    }
    std::vector<std::string> events;
};

}  // namespace

// Checks three results of the same settings: the stored mask, the transporter list built from a
// mask, and the log lines of the constructor. The mask is 7 without the disabled bits, so disabled
// 6 leaves 1. When nothing would be left, as with 7 or 15, the setting is ignored and the mask
// stays 7.
TEST(ExtendedSessionTransports, ListsAndLogLinesFollowTheDisabledBits)
{
    struct Case {
        int32_t disabled;
        // A fast flag puts one more entry directly before the plain one of the same protocol. It
        // has no effect when that protocol is disabled, as the row with disabled 1 and both flags
        // set shows.
        bool fastHttp;
        bool fastHttps;
        uint32_t allowed;
        // Expected names in order. "TCP Socket" is expected twice wherever TCP is allowed.
        std::vector<std::string> list;
        std::vector<std::string> lines;
    };
    // The mask follows this prefix in lowercase hexadecimal without padding, so 15 is logged as
    // "0xf". The tail ends in a space, which belongs to the logged text.
    const std::string ignoring = "Ignoring setting of iDisabledProtocols: 0x";
    const std::string tail = ", cannot disable all protocols ";
    // Bit 1 turns off HTTP, and bits 2 and 4 together turn off HTTPS and TCP. Bit 8 matches no
    // protocol: alone it changes nothing and logs nothing, but in 15 it is still printed, because
    // the line shows the setting as it was given.
    const std::vector<Case> cases = {
        {0, false, false, 7, {"TCP Socket", "TCP Socket", "HTTPS", "HTTP"}, {}},
        {0, true, true, 7, {"TCP Socket", "TCP Socket", "Fast HTTPS", "HTTPS", "Fast HTTP", "HTTP"}, {}},
        {1, true, true, 6, {"TCP Socket", "TCP Socket", "Fast HTTPS", "HTTPS"}, {"HTTP connections disabled"}},
        {1, false, false, 6, {"TCP Socket", "TCP Socket", "HTTPS"}, {"HTTP connections disabled"}},
        {6, false, false, 1, {"HTTP"}, {"HTTPS connections disabled", "TCP Socket connections disabled"}},
        {6, true, false, 1, {"Fast HTTP", "HTTP"}, {"HTTPS connections disabled", "TCP Socket connections disabled"}},
        {7, false, false, 7, {"TCP Socket", "TCP Socket", "HTTPS", "HTTP"}, {ignoring + "7" + tail}},
        {15, true, true, 7, {"TCP Socket", "TCP Socket", "Fast HTTPS", "HTTPS", "Fast HTTP", "HTTP"},
         {ignoring + "f" + tail}},
        {8, false, false, 7, {"TCP Socket", "TCP Socket", "HTTPS", "HTTP"}, {}},
    };
    DefaultKey key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disabled);
        // Installed before the session exists, because the lines under test are written by its
        // constructor.
        GlobalLog log;
        FSessionSettings settings;
        settings.iDisabledProtocols = c.disabled;
        settings.bFastHttp = c.fastHttp;
        settings.bFastHttps = c.fastHttps;
        FReference<FComExtendedSession> session(new FComExtendedSession(L"s", false, settings));
        EXPECT_EQ(session->AllowedTransports(), c.allowed);
        // The list is built from the expected mask, not from the session, so a wrong mask and a
        // wrong list fail separately.
        EXPECT_EQ(names(FComExtendedSession::sessionTransporters(c.allowed, c.fastHttp, c.fastHttps)), c.list);
        // The constructor's own lines, in order, before the signer key's.
        std::vector<std::string> lines;
        for (const std::string& text : log.texts()) {
            // Both conditions are needed. The "Ignoring" line has "Disabled" with a capital letter
            // and "disable" without the final d, so the search for "disabled" does not find it.
            if (text.find("disabled") != std::string::npos || text.rfind(ignoring, 0) == 0) {
                lines.push_back(text);
            }
        }
        EXPECT_EQ(lines, c.lines);
        // One copy is kept for the searches below, since texts() returns a new vector on each call
        // and iterators of different vectors cannot be compared.
        const auto texts = log.texts();
        const auto keyLine = std::find(texts.begin(), texts.end(), "Using default signer key");
        // Must stop the test on failure: with keyLine at the end, the order check below would say
        // nothing about the key line.
        ASSERT_NE(keyLine, texts.end());
        for (const std::string& line : c.lines) {
            // A line that is missing gives the end iterator, which is not less than keyLine, so
            // this fails for an absent line as well as for a late one.
            EXPECT_LT(std::find(texts.begin(), texts.end(), line), keyLine);
        }
    }
}

// Creating a transporter is more than a factory call: it overwrites the session's mask with the
// given 4 and sets the verbose flag shared by the HTTP classes.
TEST(ExtendedSessionTransports, CreateStoresTheSetAndTheVerboseFlag)
{
    DefaultKey key;
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"s", false, settings));
    // True comes first so that the second pass has to clear the flag again. The flag is static, so
    // the order also leaves it off for later tests.
    for (bool verbose : {true, false}) {
        FRef<FComTransporter> made(session->createSessionTransporter(4, true, true, verbose));
        EXPECT_EQ(session->AllowedTransports(), 4u);
        EXPECT_EQ(FComHttpBase::LogVerbose.load(), verbose);
    }
}

TEST(ExtendedSessionKey, DecodesTheSettingOrTheBuiltInKey)
{
    DefaultKey key;
    const std::string hex = testKeyHex();
    // 324 digits are 162 bytes. The even count matters for the first case, where one appended
    // digit must be the unpaired one.
    ASSERT_EQ(hex.size(), 324u);
    struct Case {
        std::wstring text;
        std::string line;
        std::string bytesHex;
    };
    std::wstring wide(hex.begin(), hex.end());
    // In the third text, "zA" gives 0 and a, so 0a. The character U+0141 has the low byte 0x41,
    // which is "A", and with the following "0" gives a0. The last "f" has no partner and is
    // dropped. A lone "F" therefore yields no bytes, yet it counts as a customized key because the
    // text is not empty.
    const std::vector<Case> cases = {
        // An unpaired last digit is ignored.
        {wide + L"7", "Using customized signer key", hex},
        {L"", "Using default signer key", hex},
        // Non-digits count as 0; each wide character keeps its low byte.
        {L"zA\u01410f", "Using customized signer key", "0aa0"},
        {L"F", "Using customized signer key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " " + c.bytesHex);
        GlobalLog log;
        FSessionSettings settings;
        settings.strSigningKey = FGStr<wchar_t>(c.text.c_str());
        // Called without a session, so the log holds only the line of this call and not those of a
        // constructor.
        const TFBinary<unsigned char> bytes = FComExtendedSession::getSignerKey(settings);
        std::string got;
        static const char digits[] = "0123456789abcdef";
        for (long i = 0; i < bytes.Size(); ++i) {
            got.push_back(digits[bytes.Data()[i] >> 4]);
            got.push_back(digits[bytes.Data()[i] & 15]);
        }
        EXPECT_EQ(got, c.bytesHex);
        // Compares the whole log, so a second line would fail too.
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    }
    FSessionSettings settings;
    settings.strSigningKey = FGStr<wchar_t>((wide + L"7").c_str());
    // 325 digits give 162 bytes: the size is half the digit count, rounded down.
    EXPECT_EQ(FComExtendedSession::getSignerKey(settings).Size(), 162);
}

TEST(ExtendedSessionVersion, DefaultsAreTakenOnFirstReadAndEmptyArgumentsKeepTheMember)
{
    DefaultKey key;
    FSessionSettings settings;
    {
        FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
        // This read and the next make the session take its defaults. Only then does the empty
        // version passed below have a value to keep.
        EXPECT_EQ(narrow(session->getVersionInfo()), "3.20.0062");
        EXPECT_EQ(narrow(session->getSourceRevision()), "2913");
        session->setVersionInfo(FGStr<wchar_t>(), FGStr<wchar_t>(L"77"));
        EXPECT_EQ(narrow(session->getVersionInfo()), "3.20.0062");
        EXPECT_EQ(narrow(session->getSourceRevision()), "77");
        // The mirror of the call before: now the revision is empty and must stay at "77", the
        // value set last, not go back to the default.
        session->setVersionInfo(FGStr<wchar_t>(L"9.1"), FGStr<wchar_t>());
        EXPECT_EQ(narrow(session->getVersionInfo()), "9.1");
        EXPECT_EQ(narrow(session->getSourceRevision()), "77");
    }
    {
        // Set before the first read: the empty version stays empty until read.
        FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
        session->setVersionInfo(FGStr<wchar_t>(), FGStr<wchar_t>(L"5"));
        // The revision is read first to show that the two defaults are independent: filling in the
        // version afterwards must not replace a revision that was set.
        EXPECT_EQ(narrow(session->getSourceRevision()), "5");
        EXPECT_EQ(narrow(session->getVersionInfo()), "3.20.0062");
    }
}

TEST(ExtendedSessionIdentity, SettersGettersAndDefaults)
{
    DefaultKey key;
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
    // The meeting number is -1 until one is set, so 0 is not the mark for "no number".
    EXPECT_EQ(session->ID(), -1);
    EXPECT_TRUE(session->StartedAsClient());
    EXPECT_FALSE(session->JoinAsModerator());
    EXPECT_EQ(session->LastJoinError(), 0);
    EXPECT_FALSE(session->isJoinV2TextFailure());
    session->ID(4711);
    session->ClientName(L"alice");
    EXPECT_EQ(session->ID(), 4711);
    EXPECT_EQ(narrow(session->ClientName()), "alice");
    // A null name clears the stored one and is read back as an empty text.
    session->ClientName(nullptr);
    EXPECT_EQ(narrow(session->ClientName()), "");
    session->LastJoinError(6);
    Recorder recorder;
    session->Error.add(new FEventDelegate<Recorder, FComSession, FComSession::ErrorArg>(&recorder, &Recorder::onError));
    session->raiseJoinError();
    // raiseJoinError puts the stored join error, here 6, into the operation field and reports it
    // with reason 1.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"error 6 1"});
    // The recorder is destroyed before the session, so its delegate is taken off first. The
    // removal names the same target and method in a new delegate object.
    session->Error.remove(
        new FEventDelegate<Recorder, FComSession, FComSession::ErrorArg>(&recorder, &Recorder::onError));
}

TEST(ExtendedSessionPermissions, ThePolicyKeepsTheFlagThroughClones)
{
    for (bool flag : {true, false}) {
        FComSessionPermissionManagerKmo policy(flag);
        // The clone comes back as a base pointer that the caller owns. The cast below proves that
        // it kept the derived type and was not cut down to the base.
        std::unique_ptr<FComSessionPermissionManager> copy(policy.clone());
        auto* kmo = dynamic_cast<FComSessionPermissionManagerKmo*>(copy.get());
        ASSERT_NE(kmo, nullptr);
        EXPECT_EQ(kmo->RemoteClient(), flag);
        // A clone made from a policy without a session has no parent session either.
        EXPECT_FALSE(kmo->ParentSession());
    }
}

TEST(ExtendedSessionLogBook, FileBookHoldsTheHeaderAndTheThreeRecords)
{
    DefaultKey key;
    TempDir dir("kmo-logbook");
    const std::string folder = dir.path() + "/";
    // The log folder and the book type are process-wide and are read by createLogbook, so both
    // must be set before that call.
    FSysInfoPaths::setUserLogDirW(std::wstring(folder.begin(), folder.end()).c_str());
    FComSession::setLogBookType(FComSession::LogBookTypeFile);
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
    EXPECT_FALSE(session->LogBook());
    FRef<FLogBook> book = session->createLogbook();
    // Both settings are put back before the first ASSERT, because an ASSERT leaves the function at
    // once and would pass the file type and a removed folder on to later tests.
    FComSession::setLogBookType(FComSession::LogBookTypeMemory);
    FSysInfoPaths::setUserLogDirW(nullptr);
    ASSERT_TRUE(book);
    // createLogbook returns the book and also keeps it in the session; both must be the same
    // object.
    EXPECT_EQ(book.get(), session->LogBook().get());
    ASSERT_NE(dynamic_cast<FLogBookFile*>(book.get()), nullptr);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("logbook.", 0), 0u);
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".txt");
    // The book is still held while its file is read, so the records must already have reached the
    // file and not wait for the book to be closed.
    std::ifstream in(dir.file(files[0]));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u);
    // getline removes the line end, which kHeader contains, so it is added again for the
    // comparison.
    EXPECT_EQ(lines[0] + "\n", FLogBookFile::kHeader);
    // Drops everything up to the first tab, since the first column is not compared. The remaining
    // columns keep their tabs.
    auto items = [](const std::string& line) { return line.substr(line.find('\t') + 1); };
    // The record joins both version texts, with the revision in brackets, and takes the defaults
    // because nothing was set on this session.
    EXPECT_EQ(items(lines[1]), "Version Info:\t3.20.0062 (2913)");
    EXPECT_EQ(items(lines[2]), "Protocol:\t3.00.0017");
    EXPECT_EQ(items(lines[3]), "System Info: \t" + narrow(getSystemVersionInfo()));
    EXPECT_EQ(narrow(getSystemVersionInfo()).rfind("Linux ", 0), 0u);
}

TEST(ExtendedSessionLogBook, MemoryBookAndAFailedFileKeepTheHeldOne)
{
    DefaultKey key;
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
    session->setVersionInfo(FGStr<wchar_t>(L"1.2"), FGStr<wchar_t>(L"3"));
    // No type is set here. The call relies on the memory type being in force, which is how the
    // other log book tests leave it.
    FRef<FLogBook> memory = session->createLogbook();
    ASSERT_NE(dynamic_cast<FLogBookMem*>(memory.get()), nullptr);
    FGStr<wchar_t> text;
    ASSERT_TRUE(memory->getSessionTransferLog(text));
    EXPECT_NE(narrow(text).find("Version Info:\t1.2 (3)"), std::string::npos);
    // A log folder that is a file: the log book cannot be opened.
    TempDir dir("kmo-logbook");
    { std::ofstream(dir.file("plain")) << "x"; }
    // "plain" is a regular file, so a path below it cannot be opened on any account, whatever
    // rights the test runs with.
    const std::string folder = dir.file("plain") + "/";
    FSysInfoPaths::setUserLogDirW(std::wstring(folder.begin(), folder.end()).c_str());
    FComSession::setLogBookType(FComSession::LogBookTypeFile);
    // The exception is noted in a flag so that the two settings below are restored before anything
    // is checked.
    bool thrown = false;
    try {
        session->createLogbook();
    } catch (const FException&) {
        thrown = true;
    }
    FComSession::setLogBookType(FComSession::LogBookTypeMemory);
    FSysInfoPaths::setUserLogDirW(nullptr);
    EXPECT_TRUE(thrown);
    // The failed call must not have replaced or cleared the book that the session already held.
    EXPECT_EQ(session->LogBook().get(), memory.get());
}

TEST(ExtendedSessionUpdate, LocationRewrite)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"https://u.example.test/setup.exe", L"https://u.example.test/setup.app"},
        {L"https://u.example.test/Setup.EXE", L"https://u.example.test/Setup.EXE"},
        {L"https://exehost.test/a/b", L"https://apphost.test/a/b"},
        {L"http://u.example.test/setup.exe", L"https://u.example.test/setup.app"},
        {L"http://exe", L"https://app"},
        {L"https://a/exexe", L"https://a/appxe"},
        {L"ftp://u/setup.exe", L"ftp://u/setup.app"},
        {L"HTTP://u/x", L"HTTP://u/x"},
        {L"httpx://u/x", L"httpx://u/x"},
        {L"", L""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(narrow(FComExtendedSession::rewriteUpdateLocation(in.c_str())),
                  std::string(out.begin(), out.end()));
    }
    // A null location is accepted and gives the same result as an empty one.
    EXPECT_EQ(narrow(FComExtendedSession::rewriteUpdateLocation(nullptr)), "");
}

TEST(ExtendedSessionInputs, ReservationIdKinds)
{
    DefaultKey key;
    FSessionSettings settings;
    struct Case {
        std::wstring id;
        int kind;
        bool reservated;
    };
    // A leading r or R makes the text a reservation of kind 2, and isReservatedJoinedSession
    // follows that kind. Plain digits and the empty text are kind 1. The text itself is stored
    // unchanged, with its letter and its case.
    for (const Case& c : std::vector<Case>{{L"r4711", 2, true}, {L"R4711", 2, true}, {L"4711", 1, false},
                                           {L"", 1, false}}) {
        FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
        session->ReservationID(FGStr<wchar_t>(c.id.c_str()));
        EXPECT_EQ(session->Reservation().iKind, c.kind);
        EXPECT_EQ(narrow(session->Reservation().strReservationId), std::string(c.id.begin(), c.id.end()));
        EXPECT_EQ(session->isReservatedJoinedSession(), c.reservated);
    }
}

// The text decides the kind, and the flag decides whether a readable text is taken. Each row gives
// the complete state afterwards, so fields that must stay untouched are checked too.
TEST(ExtendedSessionInputs, JoinV2TextByFlagAndKind)
{
    DefaultKey key;
    FSessionSettings settings;
    struct Case {
        const char* name;
        bool client;
        const wchar_t* text;
        // Kinds 1 and 2 take effect only when this is true; kind 3 is taken either way.
        bool withoutNumber;
        // Tells whether the text was readable, not whether it changed anything: the rows that
        // change nothing still expect true.
        bool result;
        int number;
        int kind;
        std::string id;
        bool moderator;
        bool failure;
    };
    // In "r4711_ab_m19D" the reservation is the part before the first underscore, and the text
    // also sets the moderator flag. "12345678E3" gives the number 12345678, but only to a session
    // started as client, and leaves the reservation kind at 0. Changing its last character to 4 is
    // enough to make it unreadable.
    const std::vector<Case> cases = {
        {"Kind1ParticipantSetsNumber", true, L"12345678E3", true, true, 12345678, 0, "", false, false},
        {"Kind1ModeratorSetsNothing", false, L"12345678E3", true, true, -1, 0, "", false, false},
        {"Kind1WithNumberChangesNothing", true, L"12345678E3", false, true, -1, 0, "", false, false},
        {"Kind2Taken", true, L"r4711_ab_m19D", true, true, -1, 2, "r4711", true, false},
        {"Kind2WithNumberChangesNothing", true, L"r4711_ab_m19D", false, true, -1, 0, "", false, false},
        {"Kind3Taken", true, L"X0A1B2C", true, true, -1, 3, "X0A1B2C", false, false},
        {"Kind3TakenWithNumber", true, L"X0A1B2C", false, true, -1, 3, "X0A1B2C", false, false},
        {"Unreadable", true, L"12345678E4", true, false, -1, 0, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FReference<FComExtendedSession> session(new FComExtendedSession(L"s", c.client, settings));
        EXPECT_EQ(session->JoinV2Text(c.text, c.withoutNumber), c.result);
        EXPECT_EQ(session->ID(), c.number);
        EXPECT_EQ(session->Reservation().iKind, c.kind);
        EXPECT_EQ(narrow(session->Reservation().strReservationId), c.id);
        EXPECT_EQ(session->JoinAsModerator(), c.moderator);
        EXPECT_EQ(session->isJoinV2TextFailure(), c.failure);
    }
}

TEST(ExtendedSessionRedirect, TakeOverCopiesTheModeratorFlagAndAParticipantText)
{
    DefaultKey key;
    FSessionSettings settings;
    struct Case {
        const wchar_t* text;
        bool moderator;
        std::string participant;
    };
    // The first old session holds the reservation "r4711" and the moderator flag, but only the
    // flag moves on. The second holds a kind 3 text, which the new session receives as its
    // participant and not as its reservation.
    for (const Case& c : std::vector<Case>{{L"r4711_ab_m19D", true, ""}, {L"X0A1B2C", false, "X0A1B2C"}}) {
        FReference<FComExtendedSession> old(new FComExtendedSession(L"old", true, settings));
        // True is needed for the first text, since a kind 2 text is not taken otherwise and there
        // would be nothing to hand over.
        ASSERT_TRUE(old->JoinV2Text(c.text, true));
        FReference<FComExtendedSession> next(new FComExtendedSession(L"new", true, settings));
        EXPECT_TRUE(next->takeOverRedirectingValues(old.get()));
        EXPECT_EQ(next->JoinAsModerator(), c.moderator);
        EXPECT_EQ(next->Reservation().iKind, 0);
        EXPECT_EQ(narrow(next->Reservation().strReservationId), "");
        EXPECT_EQ(narrow(next->getParticipant()), c.participant);
    }
}

TEST(ExtendedSessionConnection, OnlyTheServerListChangeConnects)
{
    DefaultKey key;
    FSessionSettings settings;
    struct Case {
        int number;
        FComSession::ConnectionType change;
        bool answer;
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    // For a retrieved server list the handler calls connectServer with the number as text, or with
    // null when the number is -1 or 0. The other two changes must not connect. If connectServer
    // returns false, one error with operation 16 and reason 1 is raised.
    const std::vector<Case> cases = {
        {-1, FComSession::ConnectionServerListRetrieved, true, {"<null>"}, {}},
        {0, FComSession::ConnectionServerListRetrieved, true, {"<null>"}, {}},
        {12345678, FComSession::ConnectionServerListRetrieved, true, {"12345678"}, {}},
        {12345678, FComSession::ConnectionConnected, true, {}, {}},
        {12345678, FComSession::ConnectionDisconnected, true, {}, {}},
        {5, FComSession::ConnectionServerListRetrieved, false, {"5"}, {"error 16 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " " + std::to_string(c.change));
        FReference<ConnectProbe> session(new ConnectProbe(true, settings));
        session->ID(c.number);
        session->answer = c.answer;
        Recorder recorder;
        session->Error.add(
            new FEventDelegate<Recorder, FComSession, FComSession::ErrorArg>(&recorder, &Recorder::onError));
        // The handler is called directly, so no connection has to exist for the change to arrive.
        session->onSessionConnectionChange(c.change, 0, nullptr);
        EXPECT_EQ(session->calls, c.calls);
        EXPECT_EQ(recorder.events, c.events);
        session->Error.remove(
            new FEventDelegate<Recorder, FComSession, FComSession::ErrorArg>(&recorder, &Recorder::onError));
    }
}

TEST(ExtendedSessionConnection, ForceDisconnectWithoutAConnectionReportsOfflineAndDisconnected)
{
    DefaultKey key;
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"s", true, settings));
    Recorder recorder;
    session->ConnectionChange.add(new FEventDelegate<Recorder, FComSession, FComSession::ConnectionChangeArg>(
        &recorder, &Recorder::onChange));
    session->StateChange.add(
        new FEventDelegate<Recorder, FComSession, FComSession::StateType>(&recorder, &Recorder::onState));
    session->ForceDisconnect();
    EXPECT_EQ(session->State(), FComSession::StateDisconnected);
    // The state event has to come before the connection change, and each comes once. One recorder
    // takes both events, so their order can be compared.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"state 2", "change 9 0"}));
    session->ConnectionChange.remove(new FEventDelegate<Recorder, FComSession, FComSession::ConnectionChangeArg>(
        &recorder, &Recorder::onChange));
    session->StateChange.remove(
        new FEventDelegate<Recorder, FComSession, FComSession::StateType>(&recorder, &Recorder::onState));
}
