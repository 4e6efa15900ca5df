#include "InstallerBundle.h"

#include <filesystem>
#include <system_error>

namespace FSpace::Testing {

InstallerBundle::InstallerBundle(std::string package, std::string scripts)
    : m_package(std::move(package)), m_scripts(std::move(scripts))
{
    const std::string packageDir = m_dir.file("package");
    std::error_code code;
    std::filesystem::create_directories(packageDir, code);
    if (!m_dir.ok() || code || !std::filesystem::copy_file(m_package, packageDir + "/package.tar.gz", code)) {
        m_error = "cannot copy " + m_package + ": " + code.message();
        return;
    }
    if (!m_key.make()) {
        m_error = "openssl made no signing key";
        return;
    }
    if (sign(packageDir + "/package.tar.gz", m_key.publicKeyHex()) != 0) {
        m_error = "sign.cmake failed: " + readFile(m_dir.file("sign.txt"));
        return;
    }
    const int status =
        runScript(m_scripts + "/bundle.cmake",
                  {"PACKAGE_DIR=" + packageDir, "OUT_DIR=" + m_dir.path(), "SIGN=" + m_scripts + "/sign.cmake",
                   "KEY=" + m_key.privateKeyPem(), "PUBLIC=" + m_key.publicKeyHex()},
                  m_dir.file("bundle.txt"));
    if (status != 0) {
        m_error = "bundle.cmake failed: " + readFile(m_dir.file("bundle.txt"));
        return;
    }
    m_ok = true;
}

int InstallerBundle::sign(const std::string& file, const std::string& publicHex) const
{
    return runScript(m_scripts + "/sign.cmake", {"FILE=" + file, "KEY=" + m_key.privateKeyPem(), "PUBLIC=" + publicHex},
                     m_dir.file("sign.txt"));
}

int InstallerBundle::signWithoutKey(const std::string& file) const
{
    return runScript(m_scripts + "/sign.cmake", {"FILE=" + file, "KEY=", "PUBLIC="}, m_dir.file("sign.txt"));
}

int InstallerBundle::runScript(const std::string& script, const std::vector<std::string>& definitions,
                               const std::string& log) const
{
    std::vector<std::string> argv{KMO_CMAKE_COMMAND};
    for (const std::string& definition : definitions) {
        argv.push_back("-D");
        argv.push_back(definition);
    }
    argv.push_back("-P");
    argv.push_back(script);
    ChildProcess cmake;
    if (!cmake.start(argv, false, log)) {
        return -1;
    }
    return cmake.wait(300000);
}

}  // namespace FSpace::Testing
