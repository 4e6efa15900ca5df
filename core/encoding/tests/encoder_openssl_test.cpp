// Interoperability with a real peer: the openssl command-line tool, run on
// files in a temporary folder.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FEncCryptAes.h"
#include "FEncCryptRsa.h"
#include "test_bytes.h"

using namespace FSpace;

namespace {

namespace fs = std::filesystem;

// Byte i is i * 29 + seed modulo 256: counting(3, 7) gives 7, 36, 65.
Bytes counting(size_t n, unsigned char seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 29 + seed);
    return b;
}

// Gives each test its own temporary folder, through which the test and the command-line tool
// exchange keys, messages and results as files.
class OpenSsl : public testing::Test {
protected:
    // A failed assertion here makes the framework skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(0, std::system("openssl version >/dev/null 2>&1")) << "the openssl tool is needed";
        // Must be a writable array, since mkdtemp replaces the six X characters in place with the
        // name it has created.
        char pattern[] = "/tmp/kmo-openssl-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }

    void TearDown() override {
        // The path is still empty when SetUp stopped before creating the folder, and then there is
        // nothing to remove.
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    void writeFile(const std::string& name, const Bytes& bytes) const {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good());
    }

    // A file that cannot be opened reads as empty, so a missing result shows up in the callers'
    // size or content comparisons.
    Bytes readFile(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // Runs openssl in the folder; its diagnostics land in "stderr.txt".
    int openssl(const std::string& args) const {
        // Changing folder first lets the tests use bare file names in args. Each run overwrites
        // stderr.txt, so diagnostics() describes the latest command.
        const std::string command = "cd '" + m_dir.string() + "' && openssl " + args + " 2>stderr.txt";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not the exit code. A command ended by a signal gives
        // -1, which no test takes for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string diagnostics() const {
        const Bytes b = readFile("stderr.txt");
        return std::string(b.begin(), b.end());
    }

    // A 1024-bit pair made by openssl (exponent 65537), public half as DER.
    void makeOpenSslKey() {
        // A fatal assertion leaves this helper but not the calling test, which continues with
        // whatever files exist.
        ASSERT_EQ(0, openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem")) << diagnostics();
        ASSERT_EQ(0, openssl("pkey -in key.pem -pubout -outform DER -out pub.der")) << diagnostics();
    }

    fs::path m_dir;
};

// openssl decrypts our block ciphertext (the bytes after the length field) to
// the plaintext and its zero fill.
TEST_F(OpenSsl, DecryptsOurAesBlocks) {
    struct Case {
        const char* name;
        bool cbc;
        size_t keySize;
        // Length of the plaintext in bytes; the cases include exact multiples of 16 as well as
        // partial blocks.
        size_t plain;
    };
    const Case cases[] = {
        {"aes-128-cbc", true, 16, 37}, {"aes-192-cbc", true, 24, 16}, {"aes-256-cbc", true, 32, 1000},
        {"aes-128-ecb", false, 16, 5}, {"aes-256-ecb", false, 32, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = counting(c.keySize, 7);
        const Bytes iv = counting(16, 200);
        const Bytes plain = counting(c.plain, 3);
        // The vector is passed for the ECB cases too, although openssl is then given none; the
        // results must still agree.
        FEncCryptAes aes(c.cbc, key.data(), static_cast<long>(key.size()), iv.data());
        Binary block;
        ASSERT_EQ(0, aes.encode(plain.data(), static_cast<long>(plain.size()), block));
        writeFile("cipher.bin", Bytes(block.Data() + 4, block.Data() + block.Size()));
        // With -nopad openssl neither checks nor strips padding, so the zero fill stays in
        // plain.bin and can be compared.
        std::string args = std::string("enc -d -") + c.name + " -nopad -K " + hexOf(key);
        if (c.cbc)
            args += " -iv " + hexOf(iv);
        ASSERT_EQ(0, openssl(args + " -in cipher.bin -out plain.bin")) << diagnostics();
        Bytes expected = plain;
        // Rounds up to whole blocks: 37 becomes 48 and 1000 becomes 1008, while 16 and 64 stay as
        // they are, with no extra block added.
        expected.resize((plain.size() + 15) / 16 * 16, 0);
        EXPECT_EQ(expected, readFile("plain.bin"));
    }
}

// And the other way: what openssl encrypts, our decoder reads once framed.
TEST_F(OpenSsl, WeDecryptOpenSslAes) {
    const Bytes key = counting(32, 9);
    const Bytes iv = counting(16, 77);
    // With -nopad openssl accepts whole blocks only, so the length has to be a multiple of 16.
    const Bytes plain = counting(48, 5);
    writeFile("plain.bin", plain);
    ASSERT_EQ(0, openssl("enc -aes-256-cbc -nopad -K " + hexOf(key) + " -iv " + hexOf(iv) +
                         " -in plain.bin -out cipher.bin"))
        << diagnostics();
    // The length field, low byte first, states 45 although 48 bytes were encrypted. The decoder
    // must therefore cut the last three bytes, as it would cut zero fill.
    Bytes block = {45, 0, 0, 0};
    const Bytes cipher = readFile("cipher.bin");
    block.insert(block.end(), cipher.begin(), cipher.end());
    FEncCryptAes aes(true, key.data(), 32, iv.data());
    Binary out;
    ASSERT_EQ(0, aes.decode(block.data(), static_cast<long>(block.size()), out));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 45), bytesOf(out));
}

// We read openssl's public key, encrypt to it, and openssl decrypts.
TEST_F(OpenSsl, DecryptsOurRsaOaep) {
    makeOpenSslKey();
    const Bytes der = readFile("pub.der");
    // This is the size of a DER public key with a 1024-bit modulus and exponent 65537; it also
    // stops the test if the key was not made.
    ASSERT_EQ(162u, der.size());
    FEncCryptRsa::PublicKeyType key;
    key.deserialize(der.data(), static_cast<long>(der.size()));
    FEncCryptRsa peer(key);
    // The largest message that OAEP with SHA-1 can carry under a 128-byte modulus is 128 - 2 * 20
    // - 2 = 86 bytes.
    for (size_t size : {1u, 32u, 86u}) {
        SCOPED_TRACE(size);
        const Bytes message = counting(size, 11);
        Binary cipher;
        ASSERT_EQ(0, peer.encode(message.data(), static_cast<long>(size), cipher));
        ASSERT_EQ(128, cipher.Size());
        writeFile("cipher.bin", bytesOf(cipher));
        ASSERT_EQ(0, openssl("pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:oaep "
                             "-pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in cipher.bin -out plain.bin"))
            << diagnostics();
        EXPECT_EQ(message, readFile("plain.bin"));
    }
}

// openssl reads our serialized key as DER, encrypts to it, and we decrypt.
TEST_F(OpenSsl, EncryptsToOurPublicKey) {
    FEncCryptRsa ours(1024);
    const Binary form = ours.PublicKey().serialize();
    writeFile("ours.der", bytesOf(form));
    ASSERT_EQ(0, openssl("pkey -pubin -inform DER -in ours.der -noout -text_pub -out text.txt")) << diagnostics();
    const Bytes text = readFile("text.txt");
    // The exponent in openssl's printout shows that the fields were understood, not merely that
    // the file was accepted.
    EXPECT_NE(std::string::npos, std::string(text.begin(), text.end()).find("Exponent: 17 (0x11)"));

    // Again the 86-byte maximum, now for a message that openssl pads and our side unpads.
    const Bytes message = counting(86, 13);
    writeFile("message.bin", message);
    ASSERT_EQ(0, openssl("pkeyutl -encrypt -pubin -keyform DER -inkey ours.der -pkeyopt rsa_padding_mode:oaep "
                         "-pkeyopt rsa_oaep_md:sha1 -in message.bin -out cipher.bin"))
        << diagnostics();
    const Bytes cipher = readFile("cipher.bin");
    ASSERT_EQ(128u, cipher.size());
    Binary plain;
    ASSERT_EQ(0, ours.decode(cipher.data(), static_cast<long>(cipher.size()), plain));
    EXPECT_EQ(message, bytesOf(plain));
}

// A PKCS #1 v1.5 SHA-1 signature made by openssl verifies; a tampered one fails.
TEST_F(OpenSsl, SignaturesMadeByOpenSsl) {
    makeOpenSslKey();
    const Bytes der = readFile("pub.der");
    FEncCryptRsa::PublicKeyType key;
    key.deserialize(der.data(), static_cast<long>(der.size()));
    FEncCryptRsaSigner verifier(key);

    const Bytes message = counting(200, 17);
    writeFile("message.bin", message);
    ASSERT_EQ(0, openssl("dgst -sha1 -sign key.pem -out sig.bin message.bin")) << diagnostics();
    const Bytes sig = readFile("sig.bin");
    ASSERT_EQ(128u, sig.size());

    // The verifier takes one buffer: the 200-byte message first, then the 128-byte signature.
    Bytes input = message;
    input.insert(input.end(), sig.begin(), sig.end());
    Binary out;
    // Filled beforehand so that the size check below proves a successful verification empties the
    // output.
    out.assign(message.data(), 3);
    ASSERT_EQ(0, verifier.decode(input.data(), static_cast<long>(input.size()), out));
    EXPECT_EQ(0, out.Size());

    // Offsets 0, 199, 200 and 327: the first and last byte of the message, then of the signature.
    // Flipping a single bit at any of them must be refused.
    for (size_t at : {size_t{0}, message.size() - 1, message.size(), input.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes tampered = input;
        tampered[at] ^= 0x10;
        EXPECT_EQ(static_cast<int>(0x80000001u),
                  verifier.decode(tampered.data(), static_cast<long>(tampered.size()), out));
    }
}

}  // namespace
