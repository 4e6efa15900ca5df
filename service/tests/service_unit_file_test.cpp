// The service's systemd unit: each key as the daemon needs it, and
// systemd's own check of the file with the built program in ExecStart.

#include "service_support.h"

using namespace ServiceTest;

namespace {

// "Section/Key" to its values, in file order.
std::multimap<std::string, std::string> unitKeys(const std::string& text)
{
    // A multimap, so that a key given twice shows as a count of 2 instead of one value hiding the
    // other.
    std::multimap<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // For "[Service]" the bracket is found at 8, so 7 characters from position 1 are
            // taken.
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // Splits at the first equals sign only: "K=a=b" under [Unit] becomes "Unit/K" with the
        // value "a=b".
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            keys.emplace(section + "/" + line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return keys;
}

TEST(HostUnit, KeysOfTheDaemonsUnit)
{
    const auto keys = unitKeys(readText(KMO_HOST_UNIT));
    const std::pair<const char*, const char*> expected[] = {
        {"Service/Type", "simple"},
        {"Service/ExecStart", "@/usr/libexec/kalmo/KmoHostService com.kalmo.remote.KmoHostService"},
        {"Service/Restart", "always"},
        {"Service/RestartSec", "10"},
        {"Unit/StartLimitIntervalSec", "0"},
        {"Service/EnvironmentFile", "-/etc/kalmo/KalmoRemoteService/environment"},
        {"Service/UMask", "0022"},
        {"Service/TimeoutStopSec", "30"},
        {"Service/SyslogIdentifier", "KmoHostService"},
        {"Unit/Wants", "network-online.target"},
        {"Unit/After", "network-online.target dbus.service systemd-logind.service"},
        {"Install/WantedBy", "multi-user.target"},
    };
    for (const auto& [key, value] : expected) {
        // Has to stop the test on a missing key, since find() would then give end(), which must
        // not be dereferenced.
        ASSERT_EQ(keys.count(key), 1u) << key;
        EXPECT_EQ(keys.find(key)->second, value) << key;
    }
    // The installer's unpacked update is read from /tmp.
    EXPECT_EQ(keys.count("Service/PrivateTmp"), 0u);
}

TEST(HostUnit, SystemdAcceptsItWithTheBuiltProgram)
{
    TempDir dir("kmounit");
    std::string text = readText(KMO_HOST_UNIT);
    const std::string installed = "/usr/libexec/kalmo/KmoHostService";
    // The check also looks for the program itself, which needn't be installed where the tests run.
    // Without the path in the unit, replace() throws and the test fails.
    text.replace(text.find(installed), installed.size(), KMO_HOST_SERVICE);
    const std::string unit = dir.file("com.kalmo.remote.KmoHostService.service");
    ASSERT_TRUE(writeFile(unit, text));
    const std::string output = dir.file("verify.txt");
    const std::string command = "systemd-analyze verify --man=no '" + unit + "' > '" + output + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readText(output);
    // A warning can come with exit status 0, so the output, with stderr joined in, must be empty
    // too.
    EXPECT_EQ(readText(output), "");
}

}  // namespace
