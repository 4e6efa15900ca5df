// The session server as the program runs it, fed arbitrary records from one
// link while a second link stays joined: after every input the second link
// must still be served (its echo answered) and the server still running.
// Both are scripted participants of one held session on loopback TCP. An
// input is a run of records, each a kind byte and the kind's fields:
//  0: a header of arbitrary text (2-byte length) with arbitrary content
//     (2-byte length), into the record reader;
//  1: "SessionSendData" with an arbitrary target, channel and declared
//     length and arbitrary content, into the channel relay;
//  2: "SessionUpdateSlot" of an arbitrary name, type and value, with content;
//  3: an update group's begin or end under an arbitrary prefix;
//  4: a fast package on an arbitrary channel with arbitrary content.
// What the fuzzed link makes happen to itself (it leaves, the session
// closes) is undone before the next input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionHost.h"
#include "ScriptedParticipant.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Session = 515151;

uint32_t take(const uint8_t*& data, size_t& size, size_t n)
{
    uint32_t value = 0;
    for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) {
        value |= static_cast<uint32_t>(*data) << (8 * i);
    }
    return value;
}

std::string takeText(const uint8_t*& data, size_t& size, size_t maxLength)
{
    size_t length = take(data, size, 2) % (maxLength + 1);
    length = length < size ? length : size;
    std::string text(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return text;
}

template <class Record>
std::string xmlOf(const Record& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

FGStr<wchar_t> wide(const std::string& text)
{
    std::wstring out;
    for (char c : text) {
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return FGStr<wchar_t>(out.c_str());
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "session server fuzz: %s\n", what);
    std::abort();
}

struct Fixture {
    Fixture()
    {
        LoopbackSessionHost::Options options;
        options.linger = std::chrono::milliseconds(100);
        host = std::make_unique<LoopbackSessionHost>(options);
        if (!host->start()) {
            fail("the server does not start");
        }
        openHeld();
        steady = join("steady");
        joinFuzzed();
    }

    void joinFuzzed()
    {
        fuzzed = join("fuzzed");
        fuzzed->keep(false);
        fuzzedLink = host->server().linkCount() - 1;
    }

    void openHeld()
    {
        LoopbackSessionMeetings::PreOpened held;
        held.number = Session;
        held.password = L"pw";
        held.firstJoinerMaster = true;
        host->meetings().openSession(held);
    }

    std::unique_ptr<ScriptedParticipant> join(const char* name)
    {
        auto person = std::make_unique<ScriptedParticipant>();
        LoopbackSessionServer& server = host->server();
        if (!person->connect(server.address(), server.port(), server.signerPublicKey(), server.iv()) ||
            person->join(Session, "pw", name) == 0) {
            fail("a participant cannot join");
        }
        return person;
    }

    // The fuzzed link is a member again, and so is the steady one.
    void restore()
    {
        if (!host->meetings().session(Session)) {
            openHeld();
            steady = join("steady");
            fuzzed.reset();
        }
        int session = 0, client = 0;
        if (!fuzzed || !host->meetings().membership(fuzzedLink, session, client) || session != Session) {
            joinFuzzed();
        }
    }

    // The steady link's echo comes back: the server still serves it.
    void checkSteady()
    {
        if (!steady->echoAnswered(++echoId, 20000)) {
            fail("the steady link is no longer served");
        }
        steady->clear();
    }

    std::unique_ptr<LoopbackSessionHost> host;
    std::unique_ptr<ScriptedParticipant> steady;
    std::unique_ptr<ScriptedParticipant> fuzzed;
    size_t fuzzedLink = 0;
    int echoId = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture f;
    f.restore();
    ScriptedParticipant& link = *f.fuzzed;
    Structs::SessionConnectedBase base;
    base.iSession = Session;
    base.iSessionKey = link.sessionKey();
    base.iClientId = link.clientId();
    for (int records = 0; size > 0 && records < 64; ++records) {
        switch (take(data, size, 1) % 5) {
        case 0: {
            const std::string header = takeText(data, size, 4096);
            link.send(header, takeText(data, size, 4096));
            break;
        }
        case 1: {
            Structs::SessionSendData send;
            send.base = base;
            send.iTargetClientId = static_cast<int8_t>(take(data, size, 1));
            send.iChannelId = static_cast<int16_t>(take(data, size, 2));
            send.iDataLen = static_cast<int32_t>(take(data, size, 4));
            link.send(xmlOf(send), takeText(data, size, 70000));
            break;
        }
        case 2: {
            Structs::SessionUpdateSlot update;
            update.base = base;
            update.sd.Value().iClientId = static_cast<int8_t>(take(data, size, 1));
            update.sd.Value().dataType = static_cast<int>(take(data, size, 1));
            update.sd.Value().iIntValue = static_cast<int32_t>(take(data, size, 4));
            update.sd.Value().iBinaryDataLength = static_cast<int32_t>(take(data, size, 4));
            update.sd.Value().sKey = wide(takeText(data, size, 64));
            update.sd.Value().sStringValue = wide(takeText(data, size, 256));
            link.send(xmlOf(update), takeText(data, size, 8192));
            break;
        }
        case 3: {
            const bool begin = (take(data, size, 1) & 1) != 0;
            const FGStr<wchar_t> prefix = wide(takeText(data, size, 32));
            if (begin) {
                Structs::SessionBeginUpdateSlots record;
                record.base = base;
                record.strPrefix = prefix;
                link.send(xmlOf(record));
            } else {
                Structs::SessionEndUpdateSlots record;
                record.base = base;
                record.strPrefix = prefix;
                link.send(xmlOf(record));
            }
            break;
        }
        case 4: {
            const int channel = static_cast<int>(take(data, size, 1));
            link.sendFast(channel, takeText(data, size, 4096));
            break;
        }
        }
    }
    f.checkSteady();
    return 0;
}
