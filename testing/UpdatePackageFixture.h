#pragma once

// Update packages served over HTTPS on loopback, as the update hosts serve
// them: the fixture server with the http_fixture_update plugin and the test
// CA, and RSA signing keys made by openssl, whose detached SHA-256 signatures
// are put beside each package as "<name>.sig".
//
// Typical use:
//     UpdatePackageFixture updates;
//     ASSERT_TRUE(updates.start());
//     FComHttpBase::setCaFile(updates.caFile().c_str());
//     FEncSettings::set(FEncSettings::UpdateSigningKey, updates.key().publicKeyHex().c_str());
//     updates.publish("setup.app", bytes);
//     ... fetch updates.url("setup.app") ...

#include <string>
#include <vector>

#include "HttpFixture.h"
#include "PeerProcess.h"

namespace FSpace::Testing {

// An RSA key pair made by openssl, signing with PKCS #1 v1.5 and SHA-256.
class UpdateSigningKey {
public:
    // A fresh pair of the given modulus size, exponent 65537.
    bool make(int bits = 1024);
    // The public key as hexadecimal DER (X.509 SubjectPublicKeyInfo), the
    // form the update-signing key setting takes.
    std::string publicKeyHex() const;
    std::string publicKeyPem() const { return m_dir.file("public.pem"); }
    std::string privateKeyPem() const { return m_dir.file("private.pem"); }
    // The raw signature of the file's bytes (openssl dgst -sha256 -sign);
    // empty when openssl failed.
    // digest: openssl's digest option ("-sha1" makes the signature an
    // update check must refuse).
    std::string signFile(const std::string& path, const std::string& digest = "-sha256") const;
    std::string sign(const std::string& bytes, const std::string& digest = "-sha256") const;

private:
    TempDir m_dir{"kmo-update-key"};
    std::string m_publicHex;
};

class UpdatePackageFixture {
public:
    struct Options {
        // Further fixture plugins and addresses, for tests that share the
        // one server with other routes.
        std::vector<std::string> plugins;
        std::vector<std::string> alsoListen;
    };

    // Makes the certificates and the signing key and starts the HTTPS server.
    bool start();
    bool start(const Options& options);
    void stop() { m_fixture.stop(); }

    HttpFixture& fixture() { return m_fixture; }
    const TestCertificates& certificates() const { return m_certs; }
    std::string caFile() const { return m_certs.caFile(); }
    const UpdateSigningKey& key() const { return m_key; }
    unsigned short port() const { return m_fixture.port(); }

    // "https://127.0.0.1:<port>/update/<name>".
    std::string url(const std::string& name) const;
    // Where a package of that name lies; "<name>.sig" is its signature.
    std::string path(const std::string& name) const;

    // The package and, signed with key(), its "<name>.sig".
    bool publish(const std::string& name, const std::string& bytes);
    // A package file already on disk (moved in, so a large one is not copied),
    // signed with key().
    bool publishFile(const std::string& name, const std::string& sourcePath);
    // The package alone, or any bytes as a file (a forged or cut signature).
    bool put(const std::string& name, const std::string& bytes);
    bool remove(const std::string& name);

private:
    TestCertificates m_certs;
    UpdateSigningKey m_key;
    HttpFixture m_fixture;
};

}  // namespace FSpace::Testing
