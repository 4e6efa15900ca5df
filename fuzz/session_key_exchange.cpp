// Arbitrary texts into the client-to-client key exchange: the join reply's
// strAESEncrypted, strSessionAppVersion and strCreatorCaps on a joining
// client, and a newcomer's strRSAPK on a key holder. The session's own key
// pair stays fixed for the run; some inputs wrap their bytes under it, so
// that the takeover of a decrypted key of any length is reached too.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FEncStruct.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::string narrowed(const FMStr<wchar_t>& text)
{
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        const char c = static_cast<char>(text.c_str()[i] & 0xFF);
        if (c == 0) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

FGStr<wchar_t> wide(const std::string& bytes)
{
    std::wstring text;
    for (unsigned char c : bytes) {
        // XML cannot carry a NUL; any other byte stands for itself.
        text.push_back(static_cast<wchar_t>(c == 0 ? 1 : c));
    }
    return FGStr<wchar_t>(text.c_str());
}

template <class Record>
void deliver(ScriptedSession& s, const Record& record)
{
    FMStr<wchar_t> text;
    if (!FEncXmlTools<wchar_t>::serializeStructure(record, text, true)) {
        return;
    }
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(narrowed(text).c_str());
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    if (!frame) {
        return;
    }
    s.packager->enqueue(std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size())));
    s.session->onPackageReceived(s.packager, 0);
}

struct Sessions {
    // The key holder: opened once, so it has a key to hand out.
    ScriptedSession holder;
    // The joiner, built again once it took a key over.
    std::unique_ptr<ScriptedSession> joiner;
    FEncCryptRsa::PublicKeyType joinerKey;

    Sessions()
    {
        holder.session->setIdentity(4711, 1, 1);
        holder.session->updateState(FComSession::StateOffline);
        holder.session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        newJoiner();
    }

    void newJoiner()
    {
        joiner = std::make_unique<ScriptedSession>();
        const TFBinary<unsigned char> pk = joiner->session->PublicKey();
        joinerKey.deserialize(pk.Data(), pk.Size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sessions sessions;
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();

    if (mode % 2 == 0) {
        // A newcomer's request, with any key text.
        Structs::ClientRequestingJoin request;
        request.identifier = in.ConsumeIntegralInRange<int>(-2, 5);
        request.strRSAPK = wide(in.ConsumeRemainingBytesAsString());
        deliver(sessions.holder, request);
        sessions.holder.packager->clearSent();
        sessions.holder.session->clearRecords();
        return 0;
    }

    // A joiner that took a key over skips the takeover from then on; a new
    // one (a fresh key pair, costly) only for some inputs, so that both the
    // takeover and the repeated reply stay reached at a useful speed.
    if (mode % 64 == 1 && sessions.joiner->session->SessionKeyBytes().Size() > 0) {
        sessions.newJoiner();
    }
    ScriptedSession& joiner = *sessions.joiner;
    Structs::SessionConnectReply reply;
    reply.base.Value().bSuccess = true;
    reply.iClientId = 2;
    reply.strSessionAppVersion = wide(in.ConsumeRandomLengthString(16));
    reply.strCreatorCaps = wide(in.ConsumeRandomLengthString(128));
    const std::string key = in.ConsumeRemainingBytesAsString();
    if (mode % 8 == 1) {
        // Bytes of any length wrapped for this joiner: they decrypt.
        FEncCryptRsa rsa(sessions.joinerKey);
        TFBinary<unsigned char> wrapped;
        if (rsa.encode(key.data(), static_cast<long>(key.size()), wrapped) == 0) {
            FGStr<wchar_t> hex;
            hex.appendHexOf(wrapped.Data(), wrapped.Size());
            reply.strAESEncrypted = hex;
        }
    } else {
        reply.strAESEncrypted = wide(key);
    }
    joiner.session->updateState(FComSession::StateJoining);
    deliver(joiner, reply);
    // Whatever streams came must take and refuse data without harm.
    if (FRef<FEncByteStream> encoder = joiner.session->EncryptingStream()) {
        long count = 0;
        encoder->write(reinterpret_cast<const unsigned char*>("probe"), 5, count);
        unsigned char out[64];
        encoder->read(out, sizeof out, count);
        if (FRef<FEncByteStream> decoder = joiner.session->DecryptingStream()) {
            decoder->write(out, count, count);
            decoder->read(out, sizeof out, count);
        }
    }
    joiner.packager->clearSent();
    joiner.session->clearRecords();
    return 0;
}
