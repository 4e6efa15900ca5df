#pragma once

// A temporary root for the settings tests: KMO_ROOT_PREFIX points at a new
// folder holding the client's configuration folder and the resources
// folder; both go when the test ends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FSysRoot.h"

namespace kmo_settings_test {

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string fixture(const std::string& name)
{
    return readFile(KMO_SOURCE_DIR "/engine/customization/tests/fixtures/" + name);
}

inline void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(file.good()) << path;
        file << contents;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class TemporaryRoot {
public:
    TemporaryRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmo-settings-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::chmod(m_root.c_str(), 0755);
        std::filesystem::create_directories(configFolder());
        std::filesystem::create_directories(resourcesFolder());
        ::setenv(FSpace::FSysRoot::EnvironmentVariable, m_root.c_str(), 1);
    }
    ~TemporaryRoot()
    {
        ::unsetenv(FSpace::FSysRoot::EnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::string& root() const { return m_root; }
    // The folder the client passes: the client's folder of the system
    // configuration folder.
    std::string configFolder() const { return m_root + "/etc/kalmo/KalmoDesk"; }
    std::string resourcesFolder() const { return m_root + "/usr/share/kalmo"; }

private:
    std::string m_root;
};

}  // namespace kmo_settings_test
