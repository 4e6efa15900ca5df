#pragma once

// Shared by the packager's fuzz targets: a transporter that is never
// connected (no threads) whose received bytes come from the fuzzer, and a
// packager brought to state 3 or 4 by events raised by hand.

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FComPackager.h"
#include "FComTransporterBase.h"
#include "FEncCryptRsa.h"

namespace PackagerFuzz {

using namespace FSpace;
using Bytes = std::vector<uint8_t>;

class FeedTransporter : public FComTransporterBase {
public:
    FeedTransporter() = default;
    FeedTransporter(const FeedTransporter&) : FComTransporterBase() {}
    ~FeedTransporter() override { waitForDisconnection(); }

    FComTransporter* clone() const override { return new FeedTransporter(*this); }
    FGStr<char> Name() const override { return FGStr<char>("TCP Socket"); }

    void feed(const uint8_t* data, size_t size)
    {
        m_receiveQueue.write(data, static_cast<long>(size));
        onTransmissionReceived(this, static_cast<unsigned int>(size));
        m_sendQueue.clear();
    }
};

// Key material made once per process: the client's pair (handed out as
// copies), the server's signer, a session key and the reply that carries it.
struct Keys {
    Keys() : client(1024)
    {
        CryptoPP::AutoSeededRandomPool rng;
        signer.GenerateRandomWithKeySize(rng, 1024);
        FEncCryptRsa::PublicKeyType verifierKey;
        {
            CryptoPP::RSA::PublicKey pub(signer);
            CryptoPP::ByteQueue queue;
            pub.DEREncode(queue);
            Bytes der(static_cast<size_t>(queue.CurrentSize()));
            queue.Get(der.data(), der.size());
            verifierKey.deserialize(der.data(), static_cast<long>(der.size()));
        }
        verifier = FRef<FEncProvider>(new FEncCryptRsaSigner(verifierKey));
        const Bytes sessionKey(32, 0x5A);
        FEncCryptRsa wrap(client.PublicKey());
        TFBinary<unsigned char> wrapped;
        wrap.encode(sessionKey.data(), static_cast<long>(sessionKey.size()), wrapped);
        replyContent.assign(wrapped.Data(), wrapped.Data() + wrapped.Size());
        keyLength = static_cast<int32_t>(wrapped.Size());
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signing(signer);
        Bytes signature(signing.MaxSignatureLength());
        signature.resize(signing.SignMessage(rng, replyContent.data(), replyContent.size(), signature.data()));
        replyContent.insert(replyContent.end(), signature.begin(), signature.end());
    }

    FEncCryptRsa client;
    CryptoPP::RSA::PrivateKey signer;
    FRef<FEncProvider> verifier;
    Bytes replyContent;
    int32_t keyLength = 0;
};

inline Keys& keys()
{
    static Keys instance;
    return instance;
}

inline Bytes header(int32_t id, int32_t answerTo, size_t contentLength)
{
    FComPackageHeader h;
    h.length = static_cast<uint32_t>(FComPackageHeaderSize + contentLength);
    h.id = id;
    h.answerToId = answerTo;
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(&h.guid, guid, 16);
    unsigned char out[44];
    long room = 44;
    FSerializer<FComPackageHeader, unsigned char>::encode(h, out, room);
    return Bytes(out, out + 44);
}

// The signed key reply for the client's fixed pair.
inline Bytes concatReply()
{
    Bytes out = header(0, keys().keyLength, keys().replyContent.size());
    out.insert(out.end(), keys().replyContent.begin(), keys().replyContent.end());
    return out;
}

// A packager over a FeedTransporter, its main transporter made but not connected.
struct Link {
    Link() : packager(new FeedTransporter(), keys().verifier)
    {
        const unsigned char iv[16] = {'f', 'u', 'z', 'z', '-', 'i', 'v', '-', '0', '1', '2', '3', '4', '5', '6', '7'};
        packager.setInitVector(iv, 16);
        packager.setKeyGenerator([] { return new FEncCryptRsa(keys().client); });
        packager.setPrefixSource([] { return 0u; });
        packager.setUpCommunication(9, TFValueBase<FTypeId>(true));
        main = dynamic_cast<FeedTransporter*>(packager.Transporter());
    }

    // Connecting and connected: the handshake request is out, state 3.
    void connecting()
    {
        main->onTransporterConnecting(main);
        main->onTransporterConnected(main);
    }

    void feed(const Bytes& bytes) { main->feed(bytes.data(), bytes.size()); }

    FComPackager packager;
    FeedTransporter* main = nullptr;
};

}  // namespace PackagerFuzz
