// Session_SlotUpdated's settings handling: a slot of any name, type and
// bytes from another participant gives a delegate call or a log line, never
// a crash. Input: one byte for the value's form, a wide name of byte
// characters up to a zero byte, then the value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CNSLog.h"
#include "FOCSession.h"
#include "RecordingSessionDelegate.h"
#include "SettingsSlot.h"

using namespace FSpace;

namespace {

FComExtendedSession& core()
{
    static FSessionSettings settings;
    static FComExtendedSession* const session = new FComExtendedSession(L"fuzz", true, settings);
    return *session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CNSInitLog(0, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t form = data[0];
    size_t i = 1;
    std::wstring name;
    for (; i < size && data[i] != 0; ++i) {
        name.push_back(static_cast<wchar_t>(data[i]));
    }
    i = i < size ? i + 1 : size;
    const uint8_t* value = data + i;
    const size_t valueSize = size - i;

    TFComSessionSlot<FComSessionSlotKey> slot{FComSessionSlotKey(name.c_str(), form >> 4)};
    switch (form & 3) {
    case 0:
        slot = TFBinary<unsigned char>(value, static_cast<long>(valueSize));
        break;
    case 1:
        slot = valueSize > 0 && (value[0] & 1) != 0;
        break;
    case 2:
        slot = static_cast<int>(valueSize > 0 ? value[0] : 0);
        break;
    default:
        break;  // no slot stored
    }
    FComExtendedSession& session = core();
    session.setLocalSlotData(slot);
    Testing::RecordingSessionDelegate delegate;
    const auto facade = std::make_shared<FOCSession>();
    settingsSlotUpdated(session, slot.Key(), &session, facade, &delegate);
    // A settings value read once gives exactly one call; no flag call besides.
    if (delegate.telcoCalls().size() + delegate.flagCalls().size() > 1) {
        __builtin_trap();
    }
    session.removeLocalSlotData(slot.Key());
    return 0;
}
