// The KmoHostService program under its supervisor against kmo_loopback_server
// with the service's side switched on, fetching over HTTPS from a loopback
// fixture whose certificate the temporary root's system bundle trusts: the
// "exec:" command's download, and the automatic update the server orders,
// whose outcome comes back in the server's state table.

#include <filesystem>

#include "MakeArchive.h"
#include "SysLogSink.h"
#include "UpdatePackageFixture.h"
#include "daemon_server_support.h"

using namespace ServiceTest;

namespace {

struct DaemonDownloads : ::testing::Test {
    void SetUp() override
    {
        unsetProxyEnvironment();
        ASSERT_TRUE(server.start()) << server.seen();
        server.exportKeys();
        // The service's own records land in the transfer log.
        ASSERT_TRUE(root.writeSettings(serverSettings(server, "<EnableTransferLog>1</EnableTransferLog>")));
        // The private download folder lies on the root, and goes with it.
        std::filesystem::create_directories(temp());
        ASSERT_TRUE(updates.start());
    }
    std::string temp() const { return root.path() + "/tmp"; }
    std::string bundle() const { return root.path() + "/etc/ssl/certs/ca-certificates.crt"; }
    // The root's system bundle: the test CA.
    void trustTheTestCa() const
    {
        std::filesystem::create_directories(std::filesystem::path(bundle()).parent_path());
        ASSERT_TRUE(writeFile(bundle(), readFile(updates.caFile())));
    }
    std::vector<std::string> environment() const
    {
        return {"TMPDIR=" + temp(), "KMO_UPDATE_SIGNING_KEY=" + updates.key().publicKeyHex()};
    }
    // The files below the root's temporary folder.
    std::vector<std::string> tempFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp())) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }
    size_t requestsFor(const std::string& target)
    {
        size_t count = 0;
        for (const auto& request : updates.fixture().requests()) {
            count += request.target == target ? 1 : 0;
        }
        return count;
    }
    ServerProgram server;
    ServiceRoot root;
    Testing::UpdatePackageFixture updates;
    ScopedEnv noScope{"INVOCATION_ID", nullptr};
};

// Without the bundle the download is refused at the handshake; with the test
// CA in it the same command fetches, and the start this platform lacks goes
// to the system log and takes the file with it.
TEST_F(DaemonDownloads, ExecutionDownloadVerifiesWithTheRootsBundle)
{
    Testing::SysLogSink sysLog(root.path());
    ASSERT_TRUE(sysLog.ok());
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    supervisor.setEnvironment(environment());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();
    const std::string url = updates.fixture().url("/x");
    const std::string push = "push 0 connect exec: 1,0,prog.exe,," + url;

    EXPECT_EQ(server.command(push), "done " + push);
    EXPECT_TRUE(logShows(root, "KmoRSTransferLog_", {"RemoteService", "exec: download failed URL: ", url}));
    EXPECT_EQ(requestsFor("/x"), 0u) << updates.fixture().recordText();
    ASSERT_TRUE(sysLog.waitFor(1));

    ASSERT_NO_FATAL_FAILURE(trustTheTestCa());
    EXPECT_EQ(server.command(push), "done " + push);
    EXPECT_TRUE(logShows(root, "KmoRSTransferLog_", {"RemoteService", "exec: download successful"}));
    ASSERT_TRUE(sysLog.waitFor(2));
    EXPECT_EQ(requestsFor("/x"), 1u) << updates.fixture().recordText();
    const std::vector<std::string> datagrams = sysLog.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    for (const std::string& datagram : datagrams) {
        EXPECT_EQ(datagram.rfind("<27>", 0), 0u) << datagram;
        // Under the daemon's log facility, not the writer's source name.
        const std::string tail = " KmoHostService[" + std::to_string(supervisor.currentPid()) +
                                 "]: CreateSessionProcess failed SessionID: 1 Error Code: -2147483648";
        EXPECT_NE(datagram.find(tail), std::string::npos) << datagram;
    }
    // The second start named the downloaded file, which is gone.
    EXPECT_EQ(datagrams[0].find(temp()), std::string::npos) << datagrams[0];
    EXPECT_NE(datagrams[1].find(temp() + "/KalmoHostSvc-"), std::string::npos) << datagrams[1];
    EXPECT_EQ(tempFiles(), std::vector<std::string>());
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

// The server orders an unsigned archive, then a signed one: the first is
// refused before anything is saved, the second runs the archive's installer,
// and the state reader hands each outcome to the server.
TEST_F(DaemonDownloads, AutomaticUpdateReportsItsOutcomeToTheServer)
{
    ASSERT_NO_FATAL_FAILURE(trustTheTestCa());
    Testing::TempDir scratch("kmo-daemon-update");
    const std::string record = scratch.file("installer-arguments");
    const std::string archive = scratch.file("app.zip");
    ASSERT_TRUE(Testing::makeArchive("app", archive, "--record " + record));
    ASSERT_TRUE(updates.put("unsigned.zip", readFile(archive)));
    ASSERT_TRUE(updates.publishFile("signed.zip", archive));

    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "state_reader_tick=100");
    supervisor.setEnvironment(environment());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();

    const std::string unsignedUrl = updates.url("unsigned.zip");
    EXPECT_EQ(server.command("push 0 update " + unsignedUrl), "done push 0 update " + unsignedUrl);
    EXPECT_TRUE(eventually([&] { return server.updateError() == "Executing failed: -2147483648"; },
                           std::chrono::seconds(60)))
        << server.seen();
    EXPECT_TRUE(
        logShows(root, "KmoRSTransferLog_", {"RemoteService", "Autoupdate: signature check failed", unsignedUrl}));
    EXPECT_EQ(requestsFor("/update/unsigned.zip"), 1u) << updates.fixture().recordText();
    EXPECT_EQ(requestsFor("/update/unsigned.zip.sig"), 1u) << updates.fixture().recordText();
    EXPECT_EQ(tempFiles(), std::vector<std::string>());
    EXPECT_FALSE(std::filesystem::exists(record));

    const std::string signedUrl = updates.url("signed.zip");
    EXPECT_EQ(server.command("push 0 update " + signedUrl), "done push 0 update " + signedUrl);
    EXPECT_TRUE(logShows(root, "KmoRSTransferLog_", {"RemoteService Autoupdate:", "Terminated."}));
    EXPECT_TRUE(eventually([&] { return server.updateError().empty(); }, std::chrono::seconds(60))) << server.seen();
    const std::string moduleFolder = std::filesystem::canonical(KMO_HOST_SERVICE).parent_path().string() + "/";
    EXPECT_EQ(readFile(record), "-servicename\nKalmoRemoteservice\n-basedirectory\n" + moduleFolder + "\n-gui\nNO\n");
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

}  // namespace
