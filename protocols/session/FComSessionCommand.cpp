/*
 * Turns a command into one length-prefixed record and sends it as channel data, then rebuilds
 * records from the bytes waiting on the receiving side. sendCommand numbers the command under the
 * service's lock, serializes it and hands the bytes to sendData. On arrival,
 * onChannelDataNotification peeks at the length, waits until the whole record is there, decodes it
 * and raises the event through onCommandReceived. The maximum length limits what is accepted on
 * receipt; sendCommand does not consult it.
 */
#include "FComSessionCommand.h"

#include <atomic>
#include <vector>

#include "CNSLog.h"
#include "FComCountSetting.h"
#include "FComWireBytes.h"
#include "FComTransporter.h"

namespace FSpace {

const FGUID FComSessionCommand::Guid(FStrToken<wchar_t>(L"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}"));

namespace {

using HeldLock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// The lower bound leaves room for an empty command's header, and the upper bound is the largest
// length the signed 32-bit prefix can hold.
FComCountSetting g_commandMax("KMO_COMMAND_MAX_LENGTH", FComSessionCommand::HeaderSize, 0x7FFFFFFFull,
                              FComCommandDefaultMaxLength, "a byte count");


// Counts characters up to the first whose low byte is 0, not just up to a real terminator: a
// character 0x0100 also ends the text. calcSize and encode both use this count, so the buffer size
// and the bytes written agree.
long narrowLength(const FMStr<wchar_t>& text)
{
    const wchar_t* chars = text.c_str();
    long n = 0;
    while (n < text.length() && static_cast<unsigned char>(chars[n]) != 0) {
        ++n;
    }
    return n;
}

}  // namespace

uint32_t FComGetCommandMaxLength()
{
    return static_cast<uint32_t>(g_commandMax.get());
}

void FComSetCommandMaxLength(uint32_t length)
{
    g_commandMax.set(length, FComSessionCommand::HeaderSize);
}

long FSerializer<FComSessionCommand::Command, unsigned char>::calcSize(const FComSessionCommand::Command& command)
{
    return FComSessionCommand::HeaderSize + narrowLength(command.strText);
}

bool FSerializer<FComSessionCommand::Command, unsigned char>::encode(const FComSessionCommand::Command& command,
                                                                    unsigned char* out, long& size)
{
    const long narrow = narrowLength(command.strText);
    const long length = FComSessionCommand::HeaderSize + narrow;
    // All checks come before the first write, so a refused record leaves the buffer untouched.
    if (out == nullptr || size < length || length > INT32_MAX) {
        return false;
    }
    // The length includes the header: the text "hi" gives 18. The second value precedes the first
    // on the wire, and decode reads them in the same order.
    putLE32(out, static_cast<uint32_t>(length));
    putLE32(out + 4, static_cast<uint32_t>(command.iNumber));
    putLE32(out + 8, static_cast<uint32_t>(command.iSecondValue));
    putLE32(out + 12, static_cast<uint32_t>(command.iFirstValue));
    const wchar_t* chars = command.strText.c_str();
    for (long i = 0; i < narrow; ++i) {
        out[FComSessionCommand::HeaderSize + i] = static_cast<unsigned char>(chars[i]);
    }
    size = length;
    return true;
}

bool FSerializer<FComSessionCommand::Command, unsigned char>::decode(FComSessionCommand::Command& command,
                                                                    const unsigned char* in, long& size)
{
    if (in == nullptr || size < FComSessionCommand::HeaderSize) {
        return false;
    }
    // Read as signed, so 0xFFFFFFFF becomes -1 and takes the header-only path below instead of
    // passing for a huge size.
    const int64_t length = static_cast<int32_t>(getLE32(in));
    command.iNumber = static_cast<int32_t>(getLE32(in + 4));
    command.iSecondValue = static_cast<int32_t>(getLE32(in + 8));
    command.iFirstValue = static_cast<int32_t>(getLE32(in + 12));
    command.strText = FMStr<wchar_t>();
    // A record without text is valid; the text has already been cleared, so a reused command keeps
    // nothing from before.
    if (length <= FComSessionCommand::HeaderSize) {
        return true;
    }
    if (length > size) {
        return false;
    }
    std::vector<wchar_t> wide;
    // Stops at the end of the record or at a zero byte, whichever comes first. Each byte widens to
    // one character, so values above 255 do not survive a round trip.
    for (int64_t i = FComSessionCommand::HeaderSize; i < length && in[i] != 0; ++i) {
        wide.push_back(static_cast<wchar_t>(in[i]));
    }
    if (!wide.empty()) {
        command.strText.append(wide.data(), static_cast<long>(wide.size()));
    }
    return true;
}

FComSessionCommand::FComSessionCommand() : FComSessionService(Guid, Channel, 6) {}

FComSessionCommand::~FComSessionCommand() = default;

int FComSessionCommand::sendCommand(int client, const wchar_t* text, int firstValue, int secondValue)
{
    if (State() != ServiceRunning) {
        return 0;
    }
    Command command;
    {
        // The lock covers the counter alone and is released before sending, so concurrent senders
        // get distinct numbers without waiting for each other's send.
        HeldLock guard(*this);
        command.iNumber = ++m_iCounter;
    }
    command.iSecondValue = secondValue;
    command.iFirstValue = firstValue;
    if (text != nullptr) {
        command.strText.append(text, FStrLength(text));
    }
    TFBinary<unsigned char> bytes;
    if (!bytes.append(command)) {
        return 0;
    }
    if (!sendData(client, bytes.Data(), static_cast<long>(bytes.Size()), nullptr)) {
        return 0;
    }
    return command.iNumber;
}

void FComSessionCommand::onCommandReceived(int client, FRef<Command> command)
{
    CommandReceivedArg arg;
    arg.command = command;
    arg.client = client;
    CommandReceived.raise(this, arg);
}

void FComSessionCommand::onChannelDataNotification(int client, long /*length*/)
{
    HeldLock receiving(m_receiveLock);
    // One notification may cover several records, so the loop runs until no complete record is
    // left.
    for (;;) {
        const void* head = nullptr;
        // Peeking leaves the prefix in place, so the record can later be received whole, or
        // examined again at the next notification if it is still incomplete.
        if (!peekData(client, &head, 4) || head == nullptr) {
            return;
        }
        const int64_t length = static_cast<int32_t>(getLE32(static_cast<const unsigned char*>(head)));
        if (length < HeaderSize || length > static_cast<int64_t>(FComGetCommandMaxLength())) {
            // No marker to find the next record by: all that waits goes.
            long waiting = getDataSize(client);
            unsigned char sink[4096];
            // The amount is fixed beforehand and read in blocks: 10000 waiting bytes go as 4096,
            // 4096 and 1808.
            while (waiting > 0) {
                const long piece = waiting < static_cast<long>(sizeof sink) ? waiting : static_cast<long>(sizeof sink);
                if (!receiveData(client, sink, piece)) {
                    break;
                }
                waiting -= piece;
            }
            if (!m_bMalformedLogged) {
                m_bMalformedLogged = true;
                CNSLog("Command service: a record of client %d had the length %lld; its waiting bytes were dropped",
                       client, static_cast<long long>(length));
            }
            return;
        }
        // Nothing is allocated for a record before all of it is waiting.
        if (getDataSize(client) < length) {
            return;
        }
        // The length has passed both limits by now, so a peer cannot make this allocation exceed
        // the configured maximum.
        std::vector<unsigned char> record(static_cast<size_t>(length));
        if (!receiveData(client, record.data(), static_cast<long>(length))) {
            return;
        }
        FRef<Command> command(new Command());
        long size = static_cast<long>(length);
        if (!FSerializer<Command, unsigned char>::decode(*command, record.data(), size)) {
            return;
        }
        onCommandReceived(client, command);
    }
}

}  // namespace FSpace
