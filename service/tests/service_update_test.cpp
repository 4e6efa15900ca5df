// The automatic update against the update fixture over HTTPS: each failure
// row and what it stores, the signature that must verify before anything is
// saved, and a signed archive whose test installer the daemon's host starts.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "FComDownload.h"
#include "KmoProcessController.h"
#include "LogCapture.h"
#include "MakeArchive.h"
#include "update_support.h"

namespace ServiceTest {
namespace {

// Answers every request with a transport error, as a client would that
// failed below HTTP.
class FailingClient : public FComHttpChunked {
public:
    FRef<FComHttpResponse> sendRequest(FRef<FComHttpRequest> request, const char*) override
    {
        // Noted before answering, so a test can check the time-out of each request although none
        // reaches the network.
        timeOuts.push_back(request->TimeOut());
        FRef<FComHttpResponse> response(new FComHttpResponse());
        response->Error(7);
        response->NativeError(28);
        return response;
    }
    std::vector<unsigned int> timeOuts;
};

using Testing::makeArchive;

struct ServiceUpdate : UpdateFixture {
    std::string folder() const { return narrowBytes(KmoHostService::executeFolder()); }
    // The private folder's names.
    std::vector<std::string> saved() const
    {
        // The directory's order is unspecified, so callers check the count or each name, not
        // positions. The iterator throws if the folder is missing.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Publishes an archive of that kind, signed unless told, and gives its URL.
    std::string publish(const std::string& kind, bool sign = true)
    {
        const std::string path = scratch.file(kind);
        // The test installer writes its arguments to record(), so that file's existence shows
        // whether it was started.
        EXPECT_TRUE(makeArchive(kind, path, "--record " + record()));
        // publishFile() also puts the signature beside the archive as ".sig"; the other branch
        // stores the bare bytes.
        if (sign) {
            EXPECT_TRUE(updates.publishFile(kind + ".zip", path));
        } else {
            EXPECT_TRUE(updates.put(kind + ".zip", Testing::readFile(path)));
        }
        return updates.url(kind + ".zip");
    }
    std::string record() const { return scratch.file("installer-arguments"); }
    std::string plainUrl(const std::string& path) const
    {
        // Plain HTTP to the port the fixture serves, for the row where the scheme alone must stop
        // the download.
        return "http://127.0.0.1:" + std::to_string(updates.port()) + path;
    }

    Testing::TempDir scratch{"kmo-update"};
};

TEST_F(ServiceUpdate, DownloadFailuresAndWhatTheyStore)
{
    Testing::HttpFixture& fixture = updates.fixture();
    // The 407 row expects one repeat before the failure is stored, hence two requests. The last
    // two rows expect none: a plain HTTP or empty URL is turned down before anything is sent.
    const struct {
        std::string url;
        std::vector<std::string> logged;
        std::string stored;
        size_t requests;  // the fixture's requests for the case
    } cases[] = {
        {updates.url("missing.zip"),
         {"RemoteService", "Autoupdate Download failed", "HTTP Error", "404"},
         "Download failed - HTTP Error 404",
         1},
        {fixture.url("/x?status=407"),
         {"RemoteService", "Autoupdate Download failed", "HTTP Error", "407"},
         "Download failed - HTTP Error 407",
         2},
        {fixture.url("/x?len=0"),
         {"RemoteService", "Autoupdate Download failed", "Empty response"},
         "Download failed - empty response",
         1},
        {plainUrl("/update/missing.zip"),
         {"RemoteService", "Autoupdate Download failed - internal error"},
         "Download failed - internal error",
         0},
        {"", {"RemoteService", "Autoupdate Download failed - internal error"}, "Download failed - internal error", 0},
    };
    for (const auto& each : cases) {
        // Each row starts from a different text, so it must store its own. The last two rows
        // expect the same text, and without this the second could pass on what the first left.
        setUpdateError("an earlier failure");
        // The fixture's list grows over the whole test, so a row's requests are the difference
        // from here.
        const size_t before = fixture.requests().size();
        service->run(each.url);
        EXPECT_TRUE(service->logged(each.logged)) << each.url;
        EXPECT_EQ(updateError(), each.stored) << each.url;
        EXPECT_EQ(fixture.requests().size() - before, each.requests) << each.url;
    }
    EXPECT_TRUE(saved().empty());

    // A body over the download bound is a transport error.
    FComDownload::setMaxBodyLength(16);
    // 17 bytes is one more than the bound of 16 set above.
    service->run(fixture.url("/x?len=17"));
    // The bound is static and outlives this test, so it is reset before the next download.
    FComDownload::setMaxBodyLength(0);
    // rfind() from position 0 can only match at the start, which makes this a prefix check; the
    // error's details are left open.
    EXPECT_EQ(updateError().rfind("Download failed - Request Error ", 0), 0u) << updateError();

    // The transport-error text: eight digits, no source, two blanks.
    FRef<FailingClient> failing(new FailingClient());
    // Stays in place for the remaining runs, so both of their time-outs end up in the same list.
    service->scriptedClient = FRef<FComHttpBase>(failing);
    service->run(updates.url("any.zip"));
    EXPECT_TRUE(service->logged({"RemoteService", "Autoupdate Download failed", "00000007  (28)"}));
    EXPECT_EQ(updateError(), "Download failed - Request Error 00000007  (28)");
    EXPECT_FALSE(service->autoupdateRunning());

    // The whole request's time-out: 300 s as shipped, the timing entry when set.
    service->setTiming(KmoServiceTiming::parse("autoupdate_download=4500"));
    service->run(updates.url("any.zip"));
    // The first run used the shipped 300 s. 4500 ms is 4.5 s and is expected as 5, not cut to 4,
    // which would end a request before the configured time.
    EXPECT_EQ(failing->timeOuts, (std::vector<unsigned int>{300, 5}));
}

TEST_F(ServiceUpdate, NothingIsSavedWithoutAValidSignature)
{
    // A working key that the service isn't set up with, so its signatures are well formed and
    // still must not pass.
    Testing::UpdateSigningKey other;
    ASSERT_TRUE(other.make());
    const std::string url = publish("app");
    const std::string archive = updates.path("app.zip");
    // The cases run in this order on one archive, each replacing the signature the one before left
    // behind. "no key" comes last because it clears the setting that the others rely on.
    const struct {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"unsigned", [&] { ASSERT_TRUE(updates.remove("app.zip.sig")); }},
        {"signed by another key", [&] { ASSERT_TRUE(updates.put("app.zip.sig", other.signFile(archive))); }},
        {"signed over SHA-1", [&] { ASSERT_TRUE(updates.put("app.zip.sig", updates.key().signFile(archive, "-sha1"))); }},
        {"cut signature",
         [&] { ASSERT_TRUE(updates.put("app.zip.sig", updates.key().signFile(archive).substr(1))); }},
        {"no key",
         [&] {
             // A good signature goes back first, so that the missing key is the only possible
             // cause of the failure.
             ASSERT_TRUE(updates.put("app.zip.sig", updates.key().signFile(archive)));
             FEncSettings::set(FEncSettings::UpdateSigningKey, "");
         }},
    };
    for (const auto& each : cases) {
        each.prepare();
        service->run(url);
        EXPECT_EQ(updateError(), "Executing failed: -2147483648") << each.what;
        // An archive without an application stores the same error text, so this log line is what
        // ties the failure to the signature.
        EXPECT_TRUE(service->logged({"RemoteService", "Autoupdate: signature check failed", url})) << each.what;
        EXPECT_TRUE(saved().empty()) << each.what;
    }
    EXPECT_FALSE(std::filesystem::exists(record()));
    // Lines with this first item, such as "Executed.", come from the installer's run, so none may
    // appear.
    EXPECT_EQ(service->loggedStarting("RemoteService Autoupdate:"), 0u);
}

TEST_F(ServiceUpdate, AMissingFolderIsTheSavingFailure)
{
    const std::string url = publish("app");
    const std::string away = folder() + "-away";
    // Moving the folder away makes the save fail with 2, which is ENOENT. The archive is properly
    // signed, so the run does get as far as saving.
    ASSERT_EQ(::rename(folder().c_str(), away.c_str()), 0);
    service->run(url);
    // Moved back ahead of the checks on the result, so that a failing one can't leave the folder
    // displaced.
    ASSERT_EQ(::rename(away.c_str(), folder().c_str()), 0);
    const std::string stored = updateError();
    // Only the process id's part of the name can be foretold; what follows the underscore is left
    // open, and the ending is checked separately.
    const std::string prefix = "Saving file failed: 2 File: " + folder() + "/KalmoHostUpdate[" +
                               std::to_string(::getpid()) + "_";
    EXPECT_EQ(stored.rfind(prefix, 0), 0u) << stored;
    EXPECT_EQ(stored.substr(stored.size() - 5), "].exe") << stored;
    // "Saving file failed: 2 File: " is 28 characters long, so the rest is the path, and the log
    // must name the same file as the stored text.
    EXPECT_TRUE(service->logged({"RemoteService", "Autoupdate Saving file failed", "2", stored.substr(28)}));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(ServiceUpdate, AnArchiveWithoutAnApplicationStartsNothing)
{
    // Signed, so the run passes the signature check and fails only after unpacking.
    const std::string url = publish("no-app");
    Testing::LogCapture capture;
    capture.routeHere();
    service->run(url);
    EXPECT_TRUE(capture.contains("Unzip task: no .app file found in archive")) << capture.text();
    EXPECT_EQ(updateError(), "Executing failed: -2147483648");
    // The archive was saved (0600) and unpacked beside itself.
    const std::vector<std::string> names = saved();
    // One is the archive and the other the folder it was unpacked into.
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        const std::string path = folder() + "/" + name;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits: a mode of
        // 0100600 becomes 0600.
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(ServiceUpdate, ASignedArchiveRunsTheInstallerInItsUpdateMode)
{
    // The gate holds the download until a file named "open" appears, which leaves time to look at
    // the running state and notify a second time.
    const std::string url = publish("app") + "?gate=open";
    setUpdateError("an earlier failure");
    service->onServiceAutoUpdateNotification(widenBytes(url).c_str());
    // The run withdraws the earlier text at once, while the download waits.
    EXPECT_TRUE(eventually([&] { return updateError().empty(); }));
    EXPECT_TRUE(service->autoupdateRunning());
    service->onServiceAutoUpdateNotification(widenBytes(url).c_str());
    EXPECT_TRUE(service->logged({"RemoteService", "Autoupdate still running", url}));
    ASSERT_TRUE(Testing::writeFile(updates.path("open"), ""));
    // Once the flag is clear the installer has ended, so its record and the log can be read
    // without waiting.
    EXPECT_TRUE(eventually([&] { return !service->autoupdateRunning(); }));

    EXPECT_EQ(updateError(), "");
    const std::string moduleFolder = narrowBytes(KmoProcessController::GetModuleDirectory());
    EXPECT_EQ(moduleFolder.back(), '/');
    // The installer's arguments, one to a line. The folder is passed with its trailing slash,
    // which the check above establishes.
    EXPECT_EQ(Testing::readFile(record()),
              "-servicename\nKalmoRemoteservice\n-basedirectory\n" + moduleFolder + "\n-gui\nNO\n");
    const std::vector<std::vector<std::string>> order = {
        {"RemoteService", "Autoupdate Notification received", url},
        {"RemoteService", "Autoupdate thread started", url},
        {"RemoteService", "Autoupdate still running", url},
        {"RemoteService Autoupdate:", "Executed.", "Waiting."},
        {"RemoteService Autoupdate:", "Terminated."},
    };
    std::vector<std::vector<std::string>> seen;
    // Keeps just the wanted lines, in log order, so other entries in between don't matter.
    for (const auto& line : service->log()) {
        for (const auto& wanted : order) {
            if (line == wanted) {
                seen.push_back(line);
            }
        }
    }
    std::vector<std::vector<std::string>> expected = order;
    // The refused notification was logged as received too. Inserted at index 2, it gives:
    // received, started, received, still running, executed, terminated.
    expected.insert(expected.begin() + 2, order[0]);
    EXPECT_EQ(seen, expected);
    for (const auto& line : service->log()) {
        if (line.size() == 3 && line[1] == "Autoupdate: Executing") {
            // The name between the braces is left open, so the start and the end of the path are
            // checked apart.
            EXPECT_EQ(line[2].rfind(folder() + "/{", 0), 0u) << line[2];
            EXPECT_NE(line[2].find("}/KmoSetupApp.app/Contents/MacOS/KmoSetupApp"), std::string::npos) << line[2];
        }
    }

    // A later notification runs again.
    service->onServiceAutoUpdateNotification(widenBytes(updates.url("missing.zip")).c_str());
    // The stored text was empty before this call, so the 404 can only come from a new run, which
    // shows that the flag was released.
    EXPECT_TRUE(eventually([&] { return updateError() == "Download failed - HTTP Error 404"; }));
}

}  // namespace
}  // namespace ServiceTest
