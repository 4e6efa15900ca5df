// One encoder instance serving several threads at once, each with its own
// output buffer, as the packager and the session use them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FEncCryptAes.h"
#include "FEncCryptRsa.h"
#include "FEncXml.h"
#include "FEncEscape.h"
#include "FEncZLib.h"
#include "test_bytes.h"

using namespace FSpace;

namespace {


// Byte i is i * 7 + seed modulo 256, so counting(3, 1) gives 1, 8, 15. The step is odd, so the
// pattern repeats after 256 bytes and not sooner, and another seed gives different data of the
// same length.
Bytes counting(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + seed);
    return b;
}

// Runs body(thread, round) on several threads and counts the rounds that failed.
int runConcurrently(int threads, int rounds, const std::function<bool(int, int)>& body) {
    // The worker threads may add to this count at the same moment, so it has to be atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    // The lambda copies t, because the loop goes on changing it while earlier threads run;
    // everything else is captured by reference.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r)
                if (!body(t, r))
                    ++failures;
        });
    // The joins must come before the return: the threads refer to locals of this function, and the
    // count is final once the last of them has ended.
    for (auto& th : pool)
        th.join();
    return failures.load();
}

TEST(EncoderThreads, OneAesInstance) {
    const Bytes key = counting(32, 1);
    const Bytes iv = counting(16, 2);
    FEncCryptAes aes(true, key.data(), 32, iv.data());
    // Copied before any thread starts, so both objects work from the same key and vector and must
    // produce equal ciphertext.
    FEncCryptAes reference(aes);
    EXPECT_EQ(0, runConcurrently(4, 200, [&](int t, int r) {
                  // Lengths run from 0 (thread 0, round 0) to 199 * 3 + 3 = 600, so empty texts,
                  // partial blocks and whole blocks all occur.
                  const Bytes plain = counting(static_cast<size_t>(r * 3 + t), static_cast<unsigned char>(t));
                  Binary cipher;
                  Binary expected;
                  Binary back;
                  return aes.encode(plain.data(), static_cast<long>(plain.size()), cipher) == 0 &&
                         reference.encode(plain.data(), static_cast<long>(plain.size()), expected) == 0 &&
                         bytesOf(cipher) == bytesOf(expected) &&
                         aes.decode(cipher.Data(), cipher.Size(), back) == 0 && bytesOf(back) == plain;
              }));
}

TEST(EncoderThreads, OneRsaInstanceAndOneVerifier) {
    // The peer gets just the public half and encrypts; decryption needs the private half that rsa
    // holds.
    FEncCryptRsa rsa(1024);
    FEncCryptRsa peer(rsa.PublicKey());
    EXPECT_EQ(0, runConcurrently(4, 8, [&](int t, int r) {
                  const Bytes message = counting(static_cast<size_t>(10 + r), static_cast<unsigned char>(t));
                  Binary cipher;
                  Binary back;
                  return peer.encode(message.data(), static_cast<long>(message.size()), cipher) == 0 &&
                         rsa.decode(cipher.Data(), cipher.Size(), back) == 0 && bytesOf(back) == message;
              }));

    FEncCryptRsaSigner verifier(rsa.PublicKey());
    // These 300 bytes carry no valid signature, so each call has to return the refusal code,
    // whichever thread makes it.
    const Bytes unsigned_ = counting(300, 5);
    EXPECT_EQ(0, runConcurrently(4, 8, [&](int, int) {
                  Binary out;
                  return verifier.decode(unsigned_.data(), static_cast<long>(unsigned_.size()), out) ==
                         static_cast<int>(0x80000001u);
              }));
}

TEST(EncoderThreads, OneZLibAndOneEscapeInstance) {
    FEncProviderZLib zlib;
    FEncEscape escape('-', true, FGStr<char>("#: "));
    EXPECT_EQ(0, runConcurrently(4, 50, [&](int t, int r) {
                  const Bytes data = counting(static_cast<size_t>(1000 + r), static_cast<unsigned char>(t + 1));
                  Binary packed;
                  Binary unpacked;
                  if (zlib.encode(data.data(), static_cast<long>(data.size()), packed) != 0 ||
                      zlib.decode(packed.Data(), packed.Size(), unpacked) != 0 || bytesOf(unpacked) != data)
                      return false;
                  // The '#', ':' and space are in the escape set, so "join #2:17" becomes
                  // "join-20-232-3a17" followed by the two check digits.
                  const std::string text = "join #" + std::to_string(t) + ":" + std::to_string(r);
                  Binary escaped;
                  Binary plain;
                  return escape.encode(text.data(), static_cast<long>(text.size()), escaped) == 0 &&
                         escape.decode(escaped.Data(), escaped.Size(), plain) == 0 &&
                         std::string(plain.Data(), plain.Data() + plain.Size()) == text;
              }));
}

}  // namespace

// Parsed trees take their nodes and text lists from per-thread pools: trees
// made on one thread and dropped on another must neither corrupt a pool nor
// lose a node, whichever thread ends up reusing the blocks.
TEST(XmlThreads, TreesMadeOnOneThreadAreDroppedOnAnother) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    // The outer vector has its full size before the threads start and each maker appends to its
    // own inner list, so no lock is needed.
    std::vector<std::vector<FEncXmlDocument<char>*>> made(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t)
        makers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string text = "<r a=\"" + std::to_string(t) + "\">";
                // Round r gets r % 7 + 1 children, each followed by an "x" text: round 9 has three
                // of both, which is why the two counts are compared below.
                for (int i = 0; i <= r % 7; ++i)
                    text += "<c>" + std::to_string(r) + "</c>x";
                text += "</r>";
                auto* document = new FEncXmlDocument<char>();
                if (!document->loadXml(text.c_str()))
                    delete document;
                else
                    made[static_cast<size_t>(t)].push_back(document);
            }
        });
    for (auto& maker : makers)
        maker.join();
    // Each thread checks and drops another thread's trees, then parses more
    // with the blocks it now holds.
    EXPECT_EQ(0, runConcurrently(kThreads, 1, [&](int t, int) {
                  bool good = true;
                  // The shift by one gives each list exactly one new owner: thread 0 takes list 1,
                  // and thread 3 wraps round to list 0.
                  auto& mine = made[static_cast<size_t>((t + 1) % kThreads)];
                  for (size_t r = 0; r < mine.size(); ++r) {
                      const FEncXmlNode<char>& root = *mine[r]->m_root;
                      // Index r equals the round number only if no parse failed, so the list size
                      // is checked before the child count is derived from r.
                      good = good && mine.size() == static_cast<size_t>(kRounds) &&
                             root.m_children.getCount() == static_cast<long>(r % 7 + 1) && root.m_texts &&
                             root.m_texts->getCount() == root.m_children.getCount() &&
                             root.m_children[0].m_tag == "c" && root.m_attributes.getCount() == 1;
                      delete mine[r];
                  }
                  // Each document is destroyed at the end of its round, so its blocks are released
                  // and taken again on this thread.
                  for (int r = 0; r < kRounds; ++r) {
                      FEncXmlDocument<char> again;
                      good = good && again.loadXml("<a><b>1</b><b>2</b>t</a>") &&
                             again.m_root->m_children.getCount() == 2 && again.m_root->m_texts->getCount() == 1;
                  }
                  return good;
              }));
}
