// The "exec:" command's thread against the loopback HTTPS fixture with the
// test CA: where the body lands, what is logged, and that nothing stays.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "FComDownload.h"
#include "FComHttp.h"
#include "HttpFixture.h"
#include "service_link_support.h"

namespace ServiceTest {
namespace {

class ExecuteService : public LinkService {
public:
    using LinkService::LinkService;

    // What the start saw: the command line and the downloaded file's modes.
    unsigned int createSessionProcess(const FGStr<wchar_t>& commandLine, _KmoProcessInfo& info, unsigned int session,
                                      bool impersonate) override
    {
        starts.push_back(narrowBytes(commandLine));
        std::string path = narrowBytes(commandLine);
        if (path.size() > 2 && path[0] == '"') {
            path = path.substr(1, path.find('"', 1) - 1);
            const size_t dot = path.rfind(".app");
            if (dot != std::string::npos && dot + 4 == path.size()) {
                path.replace(dot, 4, ".exe");
            }
        }
        struct stat file {};
        fileMode = ::stat(path.c_str(), &file) == 0 ? (file.st_mode & 07777) : 0;
        struct stat folder {};
        const std::string dir = narrowBytes(executeFolder());
        folderMode = ::stat(dir.c_str(), &folder) == 0 ? (folder.st_mode & 07777) : 0;
        folderOwner = folder.st_uid;
        return KmoHostService::createSessionProcess(commandLine, info, session, impersonate);
    }
    void run(const std::string& program, const std::string& url, const std::string& arguments = "a")
    {
        threaded_performExecute(3, false, widenBytes(program), widenBytes(arguments), widenBytes(url));
    }

    std::vector<std::string> starts;
    unsigned int fileMode = 0;
    unsigned int folderMode = 0;
    uid_t folderOwner = 1;
};

struct ServiceExecute : LinkFixture {
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(narrowBytes(KmoHostService::executeFolder()), ignored);
    }
    void SetUp() override
    {
        ASSERT_TRUE(certs.make());
        FComHttpBase::setCaFile(certs.caFile().c_str());
        ASSERT_TRUE(fixture.start({certs.serverCert(), certs.serverKey(), {}, {}}));
        settings("");
        service = std::make_unique<ExecuteService>(host, platform);
    }
    void TearDown() override { FComHttpBase::setCaFile(nullptr); }
    std::string folder() const { return narrowBytes(KmoHostService::executeFolder()); }
    std::vector<std::string> folderFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    size_t logCount(const std::vector<std::string>& items)
    {
        size_t n = 0;
        for (const auto& line : service->log()) {
            n += line == items ? 1 : 0;
        }
        return n;
    }

    Testing::TestCertificates certs;
    Testing::HttpFixture fixture;
    std::unique_ptr<ExecuteService> service;
};

TEST_F(ServiceExecute, DownloadIntoThePrivateFolderThenTheFailedStartRemovesIt)
{
    service->run("", fixture.url("/x?body=program"), "");
    ASSERT_EQ(service->starts.size(), 1u);
    const std::string start = service->starts[0];
    const std::string prefix = "\"" + folder() + "/KalmoHostSvc[" + std::to_string(::getpid()) + "_";
    EXPECT_EQ(start.rfind(prefix, 0), 0u) << start;
    EXPECT_EQ(start.substr(start.size() - 7), "].app\" ") << start;
    EXPECT_EQ(service->fileMode, 0600u);
    EXPECT_EQ(service->folderMode, 0700u);
    EXPECT_EQ(service->folderOwner, ::geteuid());
    EXPECT_EQ(folder().find('.'), std::string::npos);
    EXPECT_TRUE(service->logged({" Download succeeded", "7"}));
    EXPECT_TRUE(service->logged({"RemoteService", "exec: download successful"}));
    const std::vector<std::string> failure = {"CreateSessionProcess failed", "SessionID:", "3", "Error Code:",
                                              "-2147483648", start};
    EXPECT_TRUE(service->logged(failure));
    EXPECT_EQ(countLines(userLog(), failure), 1u);
    const auto entries = platform.recordingSysLog().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, FSysLogBase::Error);
    EXPECT_TRUE(folderFiles().empty()) << "the body does not stay behind";
    ASSERT_EQ(fixture.requests().size(), 1u);
    EXPECT_EQ(fixture.requests()[0].method, "GET");
}

TEST_F(ServiceExecute, FailedDownloadsStillTryTheStartWithTheGivenName)
{
    service->run("prog.exe", fixture.url("/x?status=404"));
    EXPECT_TRUE(service->logged({"Download failed", "HTTP Error", "404"}));
    EXPECT_TRUE(service->logged({"RemoteService", "exec: download failed URL: ", fixture.url("/x?status=404")}));
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_NE(service->starts[0].find("prog.app\" a"), std::string::npos) << service->starts[0];

    service->run("prog", fixture.url("/x?status=407"));
    EXPECT_TRUE(service->logged({"Download failed", "HTTP Error", "407"}));
    EXPECT_EQ(fixture.requests().size(), 3u) << "407 is asked once more";

    service->run("prog", fixture.url("/x?len=0"));
    EXPECT_TRUE(service->logged({" Download failed", "Empty response"}));

    const size_t before = fixture.requests().size();
    const std::string plain = "http://127.0.0.1:" + std::to_string(fixture.port()) + "/x";
    service->run("prog", plain);
    EXPECT_EQ(logCount({"RemoteService", " Download failed - internal error"}), 1u);
    EXPECT_EQ(fixture.requests().size(), before) << "no request over plain HTTP";

    FComDownload::setMaxBodyLength(16);
    service->run("prog", fixture.url("/x?len=17"));
    FComDownload::setMaxBodyLength(0);
    size_t failed = 0;
    for (const auto& line : service->log()) {
        failed += !line.empty() && line[0] == " Download failed" && line.size() == 4 ? 1 : 0;
    }
    EXPECT_EQ(failed, 1u) << "a body over the bound is a transport error";
    EXPECT_TRUE(folderFiles().empty());
    EXPECT_EQ(service->starts.size(), 5u);
}

TEST_F(ServiceExecute, UntrustedCertificateFails)
{
    Testing::HttpFixture rogue;
    ASSERT_TRUE(rogue.start({certs.untrustedCert(), certs.untrustedKey(), {}, {}}));
    service->run("prog", rogue.url("/x"));
    size_t failed = 0;
    for (const auto& line : service->log()) {
        failed += !line.empty() && line[0] == " Download failed" && line.size() == 4 && line[1] != "0" ? 1 : 0;
    }
    EXPECT_EQ(failed, 1u);
}

TEST_F(ServiceExecute, TheServerNeverNamesWhereTheBodyGoes)
{
    // Each start is recorded while the file exists, then the file is removed.
    for (const char* program : {"/etc/x", "../x", "x"}) {
        service->run(program, fixture.url("/x?body=abc"));
        ASSERT_FALSE(service->starts.empty());
        EXPECT_EQ(service->starts.back(), "\"" + folder() + "/x\" a") << program;
        EXPECT_EQ(service->fileMode, 0600u) << program;
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/x") && std::filesystem::file_size("/etc/x") == 3);

    // A link planted at the name is not followed and the download is refused.
    const std::string target = folder() + "-target";
    ASSERT_EQ(::symlink(target.c_str(), (folder() + "/y").c_str()), 0);
    service->run("y", fixture.url("/x?body=abc"));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(service->logged({"RemoteService", "exec: download failed URL: ", fixture.url("/x?body=abc")}));
    ::unlink((folder() + "/y").c_str());

    for (const char* program : {"dir/", "/.", ".."}) {
        service->run(program, fixture.url("/x?body=abc"));
    }
    EXPECT_EQ(logCount({"RemoteService", "exec: download successful"}), 3u);
    EXPECT_TRUE(folderFiles().empty());

    service->run("", "");
    EXPECT_TRUE(service->logged({"RemoteService", "exec: failed because Exe parameter is empty", "", "3"}));
}

TEST_F(ServiceExecute, UrlPasswordsAndTokensAreMaskedInTheLog)
{
    const std::string url = "https://u:secret@127.0.0.1:" + std::to_string(fixture.port()) + "/x?status=404&token=t1";
    service->run("prog", url);
    EXPECT_TRUE(service->logged({"RemoteService", "exec: download failed URL: ",
                                 "https://u:***@127.0.0.1:" + std::to_string(fixture.port()) +
                                     "/x?status=404&token=***"}));
    for (const auto& line : service->log()) {
        for (const auto& item : line) {
            EXPECT_EQ(item.find("secret"), std::string::npos) << item;
        }
    }
}

}  // namespace
}  // namespace ServiceTest
