// The download session's own logic: the signature's location, the notices
// its handlers make of the downloader's reports, locations that never reach
// the network, the session's error text and transfer log.

#include "FComDownloadSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FLogMem.h"
#include "PeerProcess.h"
#include "download_support.h"

using namespace FSpace;
using FSpace::Testing::UpdateNotice;
using FSpace::Testing::UpdateTestSession;

// The suffix goes at the end of the path, ahead of the first '?' or '#', so "setup.app?v=3"
// becomes "setup.app.sig?v=3" and the query still reaches the server. Appending it to the whole
// text would alter the query instead and fetch the package again.
TEST(DownloadSession, SignatureLocationAddsToThePath)
{
    struct Case {
        const wchar_t* location;
        const wchar_t* signature;
    } cases[] = {
        {L"https://h/dir/setup.app", L"https://h/dir/setup.app.sig"},
        {L"https://h:8443/setup.app?v=3&x=.exe", L"https://h:8443/setup.app.sig?v=3&x=.exe"},
        {L"https://h/p#frag", L"https://h/p.sig#frag"},
        {L"https://h/a/?q", L"https://h/a/.sig?q"},
        // Without a path the host must stay as it is.
        {L"https://update.host", L"https://update.host/.sig"},
        {L"https://update.host?q=1", L"https://update.host/.sig?q=1"},
        {L"", L"/.sig"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::wstring(FComDownloadSession::signatureLocation(c.location).c_str()), c.signature) << c.location;
    }
    // Null is taken like an empty location.
    EXPECT_EQ(std::wstring(FComDownloadSession::signatureLocation(nullptr).c_str()), L"/.sig");
}

TEST(DownloadSession, ProgressKeepsPositiveTotalsCutToTheirLow32Bits)
{
    // The signs are judged on the full 64-bit values, and only then are both cut. 5 GiB + 7 leaves
    // 1 GiB + 7, and 4 GiB + 3 leaves 3. 6 GiB is 0x180000000, whose low half 0x80000000 reads as
    // INT32_MIN. A total of exactly 4 GiB is still reported, as 0, while a true total of 0 is not.
    struct Case {
        long long total;
        long long received;
        bool reported;
        int32_t total32;
        int32_t received32;
    } cases[] = {
        {1000, 0, true, 1000, 0},
        {1000, 1000, true, 1000, 1000},
        {0, 0, false, 0, 0},
        {0, 500, false, 0, 0},
        {-1, 5, false, 0, 0},
        {1000, -1, false, 0, 0},
        // 5 GiB + 7 and 4 GiB + 3.
        {(5ll << 30) + 7, (4ll << 30) + 3, true, (1 << 30) + 7, 3},
        // Exactly 4 GiB: its low 32 bits are 0.
        {4ll << 30, 1, true, 0, 1},
        // 6 GiB: the low half has its top bit set.
        {6ll << 30, (4ll << 30) + 0x7fffffffll, true, INT32_MIN, INT32_MAX},
    };
    FReference<UpdateTestSession> session(new UpdateTestSession());
    for (const auto& c : cases) {
        // One session serves all cases and its notices pile up, so each case compares with the
        // count before its own call.
        const size_t before = session->notices().size();
        FComDownload::ProgressArg arg;
        // No update has been started on this session, and progress is passed on all the same; the
        // id matters only while an update runs.
        arg.id = 1;
        arg.total = c.total;
        arg.received = c.received;
        session->Downloader_Progress(nullptr, arg);
        const auto notices = session->notices();
        if (!c.reported) {
            EXPECT_EQ(notices.size(), before) << c.total << "/" << c.received;
            continue;
        }
        ASSERT_EQ(notices.size(), before + 1) << c.total << "/" << c.received;
        EXPECT_EQ(notices.back().kind, 2);
        EXPECT_EQ(notices.back().total, c.total32) << c.total;
        EXPECT_EQ(notices.back().received, c.received32) << c.received;
        EXPECT_TRUE(notices.back().text.empty());
        EXPECT_FALSE(notices.back().hasData);
        EXPECT_EQ(notices.back().reason, 0);
    }
}

TEST(DownloadSession, FailuresAndRejectionsCarryTheDownloadersReasonAndText)
{
    // The two handlers differ only in the kind they report, 4 for failures and 5 for rejections.
    // Code and text must pass through unchanged, negative codes as well as HTTP statuses.
    struct Case {
        bool rejected;
        int code;
        const wchar_t* text;
    } cases[] = {
        {false, -2, L"HTTP provider not available"},
        {false, -3, L"Invalid URL / internal error"},
        {false, -4, L"Request failed / internal error"},
        {false, static_cast<int>(0x80000003u), L"Error #60 @ curl"},
        {true, 407, L"Proxy Authentication failed"},
        {true, 404, L"HTTP Status error"},
        {true, 500, L"HTTP Status error"},
    };
    FReference<UpdateTestSession> session(new UpdateTestSession());
    for (const auto& c : cases) {
        FComDownload::FailedArg arg;
        // Ids the session never started are reported too.
        arg.id = 77;
        arg.code = c.code;
        arg.text = c.text;
        if (c.rejected) {
            session->Downloader_Rejected(nullptr, arg);
        } else {
            session->Downloader_Failed(nullptr, arg);
        }
        const UpdateNotice notice = session->notices().back();
        EXPECT_EQ(notice.kind, c.rejected ? 5 : 4) << c.code;
        EXPECT_EQ(notice.reason, c.code);
        EXPECT_EQ(notice.text, c.text);
        EXPECT_FALSE(notice.hasData);
        EXPECT_EQ(notice.total, 0);
        EXPECT_EQ(notice.received, 0);
    }
    // One notice for each call, so no handler dropped a report or doubled it.
    EXPECT_EQ(session->notices().size(), std::size(cases));
}

TEST(DownloadSession, CompletionOfADownloadThatIsNotTheUpdateIsNotReported)
{
    FReference<UpdateTestSession> session(new UpdateTestSession());
    // -1 until an update starts. Ids of started downloads begin at 1, so the completion below
    // cannot match.
    EXPECT_EQ(session->UpdateDownloadId(), -1);
    FComDownload::CompletedArg arg;
    arg.id = 1;
    arg.content = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>("x"), 1));
    session->Downloader_Completed(nullptr, arg);
    EXPECT_TRUE(session->notices().empty());
    EXPECT_TRUE(static_cast<bool>(arg.content)) << "a download not taken over keeps its bytes";

    FComDownload::ProxyAuthArg auth;
    auth.id = 1;
    auth.user = L"u";
    auth.password = L"p";
    // The handler leaves the argument as it came: it neither replaces the credentials nor cancels,
    // and it raises no notice.
    session->Downloader_ProxyAuth(nullptr, auth);
    EXPECT_EQ(std::wstring(auth.user.c_str()), L"u");
    EXPECT_EQ(std::wstring(auth.password.c_str()), L"p");
    EXPECT_FALSE(auth.cancel);
    EXPECT_TRUE(session->notices().empty());
}

// Nothing but "https://" reaches the network: the rest fail as invalid
// locations on the downloader's thread, after the begin notice.
TEST(DownloadSession, LocationsThatAreNotHttpsEndAsInvalid)
{
    Testing::unsetProxyEnvironment();
    // A port with no listener: had the plain request been tried, it would have ended as a
    // transport error and not with -3.
    const std::string closed = std::to_string(Testing::freeLoopbackPort());
    const std::vector<std::wstring> locations = {
        L"ftp://127.0.0.1/setup.app",
        L"http://127.0.0.1:" + Testing::widenText(closed) + L"/setup.app",
        L"HTTPS://127.0.0.1/setup.app",
        L"file:///etc/passwd",
        L"setup.app",
        L"",
    };
    for (const auto& location : locations) {
        FReference<UpdateTestSession> session(new UpdateTestSession());
        // The start succeeds even for a location that cannot work. The verdict comes later as a
        // notice, so callers must not take true as a sign that the location is valid.
        ASSERT_TRUE(session->startAutoUpdate(location.c_str())) << std::string(location.begin(), location.end());
        ASSERT_TRUE(session->waitForEnds(1));
        const auto notices = session->notices();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].kind, 1);
        EXPECT_EQ(notices[0].text, location);
        EXPECT_EQ(notices[1].kind, 4);
        EXPECT_EQ(notices[1].reason, -3);
        EXPECT_EQ(notices[1].text, L"Invalid URL / internal error");
        // A refused location still uses up an id, as any other download does.
        EXPECT_GE(session->UpdateDownloadId(), 1);
    }
}

TEST(DownloadSession, ErrorTextListsTheLastErrorsEachWithCrLf)
{
    FReference<UpdateTestSession> session(new UpdateTestSession());
    // No log book at all.
    EXPECT_EQ(std::wstring(session->getSessionErrorStr().c_str()), L"No Error");

    FRef<FLogBook> book(new FLogBookMem(1 << 20));
    session->attachLogBook(book);
    EXPECT_EQ(std::wstring(session->getSessionErrorStr().c_str()), L"No Error");

    book->setLastError(3, "caller", "callee", 12, "a");
    book->setLastError(4, "caller2", "callee2", -5, "b");
    const FLogLastErrors errors = book->getLastErrors();
    ASSERT_EQ(errors.getCount(), 2);
    // Built from the entries' own toString, so the test fixes the order, the widening and the CR
    // LF after each entry, the last included, but not how an entry is formatted.
    std::wstring expected;
    for (const auto& entry : errors) {
        const std::string text = entry->toString().c_str();
        expected += Testing::widenText(text) + L"\r\n";
    }
    EXPECT_NE(expected.find(L"[a]"), std::wstring::npos);
    // The older error comes first.
    EXPECT_LT(expected.find(L"[a]"), expected.find(L"[b]"));
    EXPECT_EQ(std::wstring(session->getSessionErrorStr().c_str()), expected);
}

TEST(DownloadSession, ErrorTextWidensEachByte)
{
    FReference<UpdateTestSession> session(new UpdateTestSession());
    FRef<FLogBook> book(new FLogBookMem(1 << 20));
    session->attachLogBook(book);
    // The two bytes are one character in UTF-8, but they are not decoded: each byte becomes a wide
    // character of the same value, here 0xc3 and 0xa9.
    book->setLastError(1, "c", "d", 1, "\xc3\xa9");
    const std::wstring text = session->getSessionErrorStr().c_str();
    EXPECT_NE(text.find(std::wstring{L'[', wchar_t(0xc3), wchar_t(0xa9), L']'}), std::wstring::npos);
}

TEST(DownloadSession, TransferLogComesFromTheLogBook)
{
    FReference<UpdateTestSession> session(new UpdateTestSession());
    // Starts with content so that both outcomes show: a call that returns false must leave it
    // alone, and one that succeeds must add behind it.
    FGStr<wchar_t> text(L"kept");
    EXPECT_FALSE(session->getSessionTransferLog(text)) << "no log book";
    EXPECT_EQ(std::wstring(text.c_str()), L"kept");

    FRef<FLogBook> dummy(new FLogBookDummy());
    // Attaching a book replaces the one before, so the same session and text serve all three
    // stages.
    session->attachLogBook(dummy);
    EXPECT_FALSE(session->getSessionTransferLog(text)) << "a log book that keeps nothing";
    EXPECT_EQ(std::wstring(text.c_str()), L"kept");

    FRef<FLogBook> memory(new FLogBookMem(1 << 20));
    session->attachLogBook(memory);
    FLogRecord record;
    record << "Transfer" << 42;
    memory->add(record);
    EXPECT_TRUE(session->getSessionTransferLog(text));
    const std::wstring all = text.c_str();
    EXPECT_EQ(all.rfind(L"kept", 0), 0u) << "appended";
    // The record's fields are joined by a tab, and the number is written in decimal.
    EXPECT_NE(all.find(L"Transfer\t42"), std::wstring::npos);
}
