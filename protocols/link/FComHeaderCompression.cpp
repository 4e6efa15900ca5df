#include "FComHeaderCompression.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "FEncCodec.h"
#include "FType.h"

namespace FSpace {

namespace {

struct DictionaryElement {
    const char* name;
    unsigned short opening;
    unsigned short closing;
};

// The tags of opening, joining and leaving a session, of the session
// information with its client list and of the most frequent in-session
// records. Codes are wire values shared with the server.
constexpr DictionaryElement kElements[] = {
    {"SessionOpen", 1, 20},
    {"strVersion", 5, 4},
    {"iMaxClients", 7, 6},
    {"strSessionPassword", 9, 8},
    {"bIsRemoteEdition", 11, 10},
    {"guidREService", 13, 12},
    {"strLogonUsername", 15, 14},
    {"strLogonPassword", 17, 16},
    {"iDesiredSessionId", 19, 18},
    {"SessionOpenReply", 21, 30},
    {"base", 23, 26},
    {"bSuccess", 25, 22},
    {"iErrorCode", 27, 24},
    {"iSessionId", 29, 28},
    {"SessionVersionInfoReply", 31, 34},
    {"strUpdateUrl", 33, 32},
    {"SessionConnect", 35, 40},
    {"strIP", 37, 36},
    {"strSessionUsername", 39, 38},
    {"SessionConnectReply", 41, 52},
    {"iSessionKey", 43, 42},
    {"iClientId", 45, 44},
    {"iMaxSendBuffer", 47, 46},
    {"iMaxSlotSizeSingle", 49, 48},
    {"iMaxSlotSizeAll", 51, 50},
    {"SessionVersionInfoType", 53, 54},
    {"SessionGetInfo", 55, 58},
    {"iSession", 57, 56},
    {"SessionInfo", 59, 80},
    {"bLocked", 61, 60},
    {"iNumClients", 63, 62},
    {"clients", 65, 78},
    {"Client", 67, 76},
    {"sVersion", 69, 64},
    {"sUsername", 71, 66},
    {"bIsMaster", 73, 68},
    {"sIpExt", 75, 70},
    {"sIpInt", 77, 72},
    {"tsConnected", 79, 74},
    {"SessionDisconnect", 81, 82},
    {"SessionDisconnectReply", 83, 84},
    {"SessionClose", 85, 86},
    {"SessionCloseReply", 87, 88},
    {"SessionNotification", 89, 92},
    {"code", 91, 90},
    {"SessionSendData", 93, 100},
    {"iTargetClientId", 95, 94},
    {"iChannelId", 97, 96},
    {"iDataLen", 99, 98},
    {"SessionSendDataReply", 101, 114},
    {"bOverflow", 103, 102},
    {"iMyBufSize", 105, 104},
    {"ClientBuffers", 107, 112},
    {"ClientBufferInfo", 109, 110},
    {"iOutstandingSize", 111, 106},
    {"iSendBufferSize", 113, 108},
    {"SessionBufferInfo", 115, 116},
    {"SessionData", 117, 120},
    {"iSourceClientId", 119, 118},
    {"SessionSlotData", 121, 134},
    {"sKey", 123, 122},
    {"dataType", 125, 124},
    {"bBoolValue", 127, 126},
    {"iIntValue", 129, 128},
    {"dDecimalValue", 131, 130},
    {"iBinaryDataLength", 133, 132},
    {"SessionUpdateSlot", 135, 138},
    {"sd", 137, 136},
    {"SessionUpdateSlotReply", 139, 140},
    {"SessionNoop", 141, 142},
};

char* makeTag(const char* name, bool closing)
{
    const size_t n = std::strlen(name);
    char* tag = new char[n + (closing ? 4 : 3)];
    char* p = tag;
    *p++ = '<';
    if (closing)
        *p++ = '/';
    std::memcpy(p, name, n);
    p += n;
    *p++ = '>';
    *p = 0;
    return tag;
}

// The builder's append adds nothing when the first byte is 0, and tokens
// start with one: the bytes go in behind a stand-in first byte that is then
// put right.
void appendBytes(FMStr<char>& out, const char* data, long length)
{
    if (length <= 0)
        return;
    if (data[0] != 0) {
        out.append(data, length);
        return;
    }
    const long at = out.length();
    std::string copy(data, static_cast<size_t>(length));
    copy[0] = 1;
    out.append(copy.data(), length);
    out.buffer()[at] = 0;
}

}  // namespace

FEncXmlCompressor<char>::FEncXmlCompressor()
{
    constexpr size_t count = sizeof(kElements) / sizeof(kElements[0]);
    const DictionaryElement* byClosing[count];
    for (size_t i = 0; i < count; ++i)
        byClosing[i] = &kElements[i];
    std::sort(byClosing, byClosing + count,
              [](const DictionaryElement* a, const DictionaryElement* b) { return a->closing < b->closing; });
    auto add = [this](unsigned short code, const char* name, bool closing) {
        char* tag = makeTag(name, closing);
        try {
            m_dictionary.add(code, tag);
        } catch (...) {
            delete[] tag;
            throw;
        }
    };
    try {
        for (const DictionaryElement& e : kElements)
            add(e.opening, e.name, false);
        for (const DictionaryElement* e : byClosing)
            add(e->closing, e->name, true);
    } catch (...) {
        for (const auto& entry : m_dictionary)
            delete[] entry.value;
        throw;
    }
}

FEncXmlCompressor<char>::~FEncXmlCompressor()
{
    for (const auto& entry : m_dictionary)
        delete[] entry.value;
}

const char* FEncXmlCompressor<char>::tagOf(unsigned short code) const
{
    return m_dictionary.Item(code, nullptr);
}

bool FEncXmlCompressor<char>::codeOf(const char* tag, long length, unsigned short& code) const
{
    if (length < 3)
        return false;
    for (const auto& entry : m_dictionary) {
        // Every entry is at least "<" plus one byte plus ">"; the second byte
        // rules most entries out before the full comparison.
        if (entry.value[1] != tag[1])
            continue;
        if (std::strncmp(entry.value, tag, static_cast<size_t>(length)) == 0 && entry.value[length] == 0) {
            code = entry.key;
            return true;
        }
    }
    return false;
}

bool FEncXmlCompressor<char>::compressXmlHeader(const FMStr<char>& in, FMStr<char>& out) const
{
    const char* text = in.buffer();
    const long n = in.length();
    std::string packed;
    packed.reserve(static_cast<size_t>(n > 0 ? n : 0));
    // Where the last search found the next ">": a run of "<" must not search
    // the rest of the text once for each of them.
    long close = -1;
    for (long i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '<') {
            if (close <= i) {
                const void* found = std::memchr(text + i + 1, '>', static_cast<size_t>(n - i - 1));
                if (found == nullptr)
                    throw FException("Parser error", "FEncXmlCompressor::compressXmlHeader");
                close = static_cast<const char*>(found) - text;
            }
            unsigned short code = 0;
            if (codeOf(text + i, close - i + 1, code)) {
                if (code >= LongTokenFirstCode)
                    packed.push_back(static_cast<char>(LongTokenMark));
                packed.push_back(static_cast<char>(code >> 8));
                packed.push_back(static_cast<char>(code & 0xFF));
                i = close;
                continue;
            }
        }
        if (c == EscapeMark || c < 0x20)
            packed.push_back(static_cast<char>(EscapeMark));
        packed.push_back(static_cast<char>(c));
    }
    appendBytes(out, packed.data(), static_cast<long>(packed.size()));
    return true;
}

bool FEncXmlCompressor<char>::decompressXmlHeader(const FMStr<char>& in, FMStr<char>& out) const
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(in.buffer());
    const long n = in.length();
    std::string plain;
    plain.reserve(static_cast<size_t>(n > 0 ? n : 0));
    auto writeTag = [&](unsigned code) {
        const char* tag = tagOf(static_cast<unsigned short>(code));
        if (tag == nullptr)
            tag = (code & 1) != 0 ? "<unknown>" : "</unknown>";
        plain.append(tag);
    };
    long i = 0;
    while (i < n) {
        const unsigned char c = text[i];
        if (c < LongTokenMark) {
            if (n - i < 2)
                break;
            writeTag(static_cast<unsigned>(c) << 8 | text[i + 1]);
            i += 2;
        } else if (c == LongTokenMark) {
            if (n - i < 3)
                break;
            writeTag(static_cast<unsigned>(text[i + 1]) << 8 | text[i + 2]);
            i += 3;
        } else if (c == EscapeMark) {
            if (n - i < 2)
                break;
            if (text[i + 1] != 0)
                plain.push_back(static_cast<char>(text[i + 1]));
            i += 2;
        } else {
            plain.push_back(static_cast<char>(c));
            ++i;
        }
    }
    appendBytes(out, plain.data(), static_cast<long>(plain.size()));
    return true;
}

FComMessageEncoder::FComMessageEncoder(bool enabled) : m_bEnabled(enabled) {}

namespace {

FMStr<char> headerText(const FComMessage& message)
{
    const TFBinary<unsigned char> header = message.Header();
    FMStr<char> text;
    appendBytes(text, reinterpret_cast<const char*>(header.Data()), header.Size());
    return text;
}

}  // namespace

int FComMessageEncoder::encode(FComMessage& message)
{
    if (!m_bEnabled)
        return F_ENC_OK;
    const FMStr<char> in = headerText(message);
    FMStr<char> out;
    if (!m_compressor.compressXmlHeader(in, out))
        return F_ENC_FAILED;
    message.setHeaderBytes(reinterpret_cast<const unsigned char*>(out.buffer()), out.length());
    // A compressed header must never be labelled plain.
    message.m_encoding = FComMessage::EncodingCompressed;
    return F_ENC_OK;
}

int FComMessageEncoder::decode(FComMessage& message)
{
    if (message.Encoding() != FComMessage::EncodingCompressed)
        return F_ENC_OK;
    const FMStr<char> in = headerText(message);
    FMStr<char> out;
    if (!m_compressor.decompressXmlHeader(in, out))
        return F_ENC_FAILED;
    message.setHeaderBytes(reinterpret_cast<const unsigned char*>(out.buffer()), out.length());
    return F_ENC_OK;
}

}  // namespace FSpace
