/*
 * Signs byte strings or files with an RSA key made by the openssl command and lays them, with
 * their signatures, in the folder that the HTTPS fixture serves. start() has to succeed first,
 * because it makes the certificates and the key and creates that folder. From then on the
 * signature goes through put() before the package appears, whether the package comes from memory
 * or from disk.
 */
#include "UpdatePackageFixture.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace FSpace::Testing {

namespace {

bool runTool(const std::vector<std::string>& argv, const std::string& log)
{
    ChildProcess process;
    return process.start(argv, false, log) && process.wait(60000) == 0;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. Byte 0xAF gives
    // index 10, then 15, so "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

bool UpdateSigningKey::make(int bits)
{
    if (!m_dir.ok()) {
        return false;
    }
    const std::string log = m_dir.file("openssl.log");
    // The private key comes first because both later commands read it. The public key is written
    // twice: as PEM for publicKeyPem(), and as DER, which becomes the hexadecimal form.
    if (!runTool({"openssl", "genrsa", "-out", privateKeyPem(), std::to_string(bits)}, log) ||
        !runTool({"openssl", "rsa", "-in", privateKeyPem(), "-pubout", "-out", publicKeyPem()}, log) ||
        !runTool({"openssl", "rsa", "-in", privateKeyPem(), "-pubout", "-outform", "DER", "-out", m_dir.file("public.der")},
             log)) {
        return false;
    }
    m_publicHex = toHex(readFile(m_dir.file("public.der")));
    return !m_publicHex.empty();
}

std::string UpdateSigningKey::publicKeyHex() const { return m_publicHex; }

std::string UpdateSigningKey::signFile(const std::string& path, const std::string& digest) const
{
    // The output lies beside the input for a moment, so the folder of path must be writable.
    const std::string out = path + ".signing";
    if (!runTool({"openssl", "dgst", digest, "-sign", privateKeyPem(), "-out", out, path}, m_dir.file("openssl.log"))) {
        return std::string();
    }
    std::string signature = readFile(out);
    std::remove(out.c_str());
    return signature;
}

std::string UpdateSigningKey::sign(const std::string& bytes, const std::string& digest) const
{
    // signFile() works on files and writes next to its input, so the bytes get a temporary folder
    // of their own.
    TempDir dir("kmo-update-sign");
    const std::string file = dir.file("message");
    if (!writeFile(file, bytes)) {
        return std::string();
    }
    return signFile(file, digest);
}

bool UpdatePackageFixture::start() { return start(Options()); }

bool UpdatePackageFixture::start(const Options& options)
{
    if (!m_certs.make() || !m_key.make()) {
        return false;
    }
    HttpFixture::Options fixtureOptions;
    fixtureOptions.certFile = m_certs.serverCert();
    fixtureOptions.keyFile = m_certs.serverKey();
    fixtureOptions.plugins = {"http_fixture_update"};
    // The update plugin stays first in the list, with the test's own plugins after it.
    fixtureOptions.plugins.insert(fixtureOptions.plugins.end(), options.plugins.begin(), options.plugins.end());
    fixtureOptions.alsoListen = options.alsoListen;
    if (!m_fixture.start(fixtureOptions)) {
        return false;
    }
    std::error_code error;
    // create_directories also returns false when the folder already exists, so the error code
    // decides instead.
    std::filesystem::create_directories(m_fixture.controlFile("update"), error);
    return !error;
}

std::string UpdatePackageFixture::url(const std::string& name) const { return m_fixture.url("/update/" + name); }

std::string UpdatePackageFixture::path(const std::string& name) const
{
    return m_fixture.controlFile("update/" + name);
}

bool UpdatePackageFixture::put(const std::string& name, const std::string& bytes)
{
    // Written aside and renamed, so the server never serves half a file.
    const std::string target = path(name);
    // Being in the same folder, the rename stays within one file system and replaces an older file
    // of that name.
    const std::string aside = target + ".part";
    if (!writeFile(aside, bytes)) {
        return false;
    }
    return std::rename(aside.c_str(), target.c_str()) == 0;
}

bool UpdatePackageFixture::remove(const std::string& name)
{
    std::error_code error;
    // False also when there was no such file, not just when removing it failed.
    return std::filesystem::remove(path(name), error);
}

bool UpdatePackageFixture::publish(const std::string& name, const std::string& bytes)
{
    const std::string signature = m_key.sign(bytes);
    // Each step runs only if the one before it succeeded, so a failed signature publishes nothing.
    return !signature.empty() && put(name + ".sig", signature) && put(name, bytes);
}

bool UpdatePackageFixture::publishFile(const std::string& name, const std::string& sourcePath)
{
    const std::string signature = m_key.signFile(sourcePath);
    if (signature.empty() || !put(name + ".sig", signature)) {
        return false;
    }
    std::error_code error;
    // A rename can't cross file systems, so the copy steps in then and sets error afresh. After a
    // copy the source file is still there; after a rename it is gone.
    std::filesystem::rename(sourcePath, path(name), error);
    if (error) {
        std::filesystem::copy_file(sourcePath, path(name), std::filesystem::copy_options::overwrite_existing, error);
    }
    return !error;
}

}  // namespace FSpace::Testing
