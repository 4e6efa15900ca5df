#pragma once

// Short text commands from one participant to another (the remote tools'
// XML: reboot, automatic logon, rights elevation). Each command is one
// record on channel 159, all integers little-endian: the record length
// (16 plus the text bytes), the sender's number for it, the second value,
// the first value, then one byte per character (the low 8 bits), no
// terminator. Numbers count 1, 2, ... per service instance, whatever the
// target.
//
// Threads: sendCommand on any thread. The receive loop runs under the
// receive lock, so notifications for one client that arrive through the
// server and through a direct peer connection at once never interleave.
// CommandReceived handlers (and onCommandReceived) run under that lock: a
// handler must not wait for another thread that receives commands.
//
// A record length below 16 or above CommandMaxLength() means the stream
// from that client has lost its framing: every byte then waiting from it on
// the channel is discarded (logged once), no event is raised, and later
// bytes are read as new records. Command texts never reach a log.

#include <cstdint>

#include "FComSessionService.h"
#include "FTypeBinary.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeString.h"

namespace FSpace {

// The longest command record taken from a peer: the environment variable
// "KMO_COMMAND_MAX_LENGTH" (decimal bytes, at least 16), else 1 MiB; a set
// value (0 restores the default) takes precedence.
inline constexpr uint32_t FComCommandDefaultMaxLength = 1024u * 1024u;
uint32_t FComGetCommandMaxLength();
void FComSetCommandMaxLength(uint32_t length);

class FComSessionCommand : public FComSessionService {
public:
    static const FGUID Guid;
    static constexpr int Channel = 159;
    static constexpr long HeaderSize = 16;

    struct Command {
        int32_t iNumber = 0;
        int32_t iSecondValue = 0;
        int32_t iFirstValue = 0;
        FMStr<wchar_t> strText;
    };

    struct CommandReceivedArg {
        FRef<Command> command;
        int32_t client = 0;
    };
    template <class T>
    using CommandReceivedDelegate = FEventDelegate<T, FComSessionCommand, CommandReceivedArg>;

    FComSessionCommand();
    ~FComSessionCommand() override;

    // The command's number, or 0 when nothing was sent (a number taken is
    // used up all the same; none is taken unless the service runs).
    virtual int sendCommand(int client, const wchar_t* text, int firstValue, int secondValue);
    // Raises CommandReceived with (command, client).
    virtual void onCommandReceived(int client, FRef<Command> command);

    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int client, long length) override;

    FEvent<FComSessionCommand, CommandReceivedArg> CommandReceived{true};

private:
    using Lock = FThreadLock_T<pthread_mutex_t>;

    int32_t m_iCounter = 0;  // under the service's lock
    Lock m_receiveLock;
    bool m_bMalformedLogged = false;  // under the receive lock
};

// The record's bytes; the text narrowed to the low byte of each character,
// up to the first that is 0.
template <>
struct FSerializer<FComSessionCommand::Command, unsigned char> {
    static long calcSize(const FComSessionCommand::Command& command);
    // False, nothing written, when size is below the record length.
    static bool encode(const FComSessionCommand::Command& command, unsigned char* out, long& size);
    // One whole record of size bytes; size is left as it is.
    static bool decode(FComSessionCommand::Command& command, const unsigned char* in, long& size);
};

}  // namespace FSpace
