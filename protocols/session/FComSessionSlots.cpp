// The session's slots: the slot table under the slot lock, the typed
// getters, writing (store, then queue a binary value or send any other at
// once), sending SessionUpdateSlot, clearing, requesting and grouping, and
// applying a received slot with the decoding of state-map names.

#include <climits>
#include <memory>

#include "FComSession.h"
#include "FComSessionRecordSend.h"
#include "FEncCryptAes.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;
using SlotLock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// Moves slot values between callers, the slot table and the wire. A write is stored first, and
// only a change goes on: paced and unpaced binary values are queued in the send buffer, local ones
// stay in the table, and the rest go out through sendSlotData. A received slot is decoded, its
// binary content opened, and stored; then it is either applied to a state map or announced to
// listeners. The slot lock is held here just for the table call itself, while the send lock orders
// sends against a leave.
constexpr unsigned int DefaultSlotPriority = 6;
constexpr wchar_t StateMapPrefix[] = L"map:";
// Counts the characters without the terminator, so it must change together with the prefix.
constexpr long StateMapPrefixLength = 4;

// Returns a reference without copying: into the slot, which must outlive it, or to a shared empty
// buffer when the value is not binary. The static keeps that buffer alive after the return.
const TFBinary<unsigned char>& bytesOf(const Slot& slot)
{
    static const TFBinary<unsigned char> none;
    return slot.Value().Type() == FTypeBinary ? slot.Value().As<TFBinary<unsigned char>>() : none;
}

// Checks characters, not the shape of a number: "-12" and "1.5" pass, and so does an empty part.
bool numberPart(const wchar_t* begin, const wchar_t* end)
{
    for (const wchar_t* p = begin; p < end; ++p) {
        if (!((*p >= L'0' && *p <= L'9') || *p == L'-' || *p == L'.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table

bool FComSession::setLocalSlotData(const Slot& slot)
{
    SlotLock guard(m_oSlotLock);
    return m_oSlotTable.store(slot);
}

bool FComSession::removeLocalSlotData(const FComSessionSlotKey& key)
{
    SlotLock guard(m_oSlotLock);
    return m_oSlotTable.remove(key);
}

bool FComSession::removeLocalSlotData(int clientId)
{
    SlotLock guard(m_oSlotLock);
    return m_oSlotTable.removeClient(clientId);
}

bool FComSession::findSlotData(const FComSessionSlotKey& key, Slot& slot)
{
    SlotLock guard(m_oSlotLock);
    return m_oSlotTable.find(key, slot);
}

uint64_t FComSession::slotTableVersion()
{
    // Read on every participant update; the version is atomic.
    return m_oSlotTable.Version();
}

FList<FComSessionSlotKey> FComSession::getSlots(const wchar_t* prefix, int clientId, int typeMask)
{
    SlotLock guard(m_oSlotLock);
    return m_oSlotTable.keys(prefix, clientId, typeMask);
}

bool FComSession::getSlotData(Slot& slot)
{
    // The slot is both question and answer. The copy keeps the look-up key apart from the object
    // that find overwrites.
    const FComSessionSlotKey key = slot.Key();
    return findSlotData(key, slot);
}

bool FComSession::getSlotData(const FComSessionSlotKey& key, const bool& fallback)
{
    Slot slot;
    // No conversion between types: a stored int 1 read as a bool gives the fallback, just as a
    // missing slot does. The other typed getters follow the same rule.
    return findSlotData(key, slot) && slot.Type() == Slot::TypeBool ? slot.BoolValue() : fallback;
}

int FComSession::getSlotData(const FComSessionSlotKey& key, const int& fallback)
{
    Slot slot;
    return findSlotData(key, slot) && slot.Type() == Slot::TypeInt ? slot.IntValue() : fallback;
}

FMStr<wchar_t> FComSession::getSlotData(const FComSessionSlotKey& key, const FMStr<wchar_t>& fallback)
{
    Slot slot;
    if (!findSlotData(key, slot) || slot.Type() != Slot::TypeText) {
        return fallback;
    }
    const FGStr<wchar_t> text = slot.TextValue();
    FMStr<wchar_t> out;
    out.append(text.c_str(), text.length());
    return out;
}

TFBinary<unsigned char> FComSession::getSlotData(const FComSessionSlotKey& key,
                                                 const TFBinary<unsigned char>& fallback)
{
    Slot slot;
    // Only TypeBinary answers here. An unpaced or local binary value gives the fallback and has to
    // be read through the Slot overload.
    if (!findSlotData(key, slot) || slot.Type() != Slot::TypeBinary) {
        return fallback;
    }
    return slot.BinaryValue();
}

// ---------------------------------------------------------------------------
// Writing and sending

bool FComSession::setSlotData(const Slot& slot, unsigned int priority, int* job)
{
    // Keeps the table unchanged while the session is not online. sendSlotData tests the state
    // again under the send lock, since it may change in between.
    if (State() != StateOnline) {
        return false;
    }
    const int32_t type = slot.Type();
    // Refers to the caller's slot, not to the table's copy, so it stays valid without the slot
    // lock.
    const TFBinary<unsigned char>& bytes = bytesOf(slot);
    if (type == Slot::TypeBinary) {
        // Runs before the value is stored and before this method takes a lock, even if the value
        // then proves unchanged. The hook takes an int, so a size of 3000000000 is passed as
        // INT_MAX.
        waitBeforeSend(static_cast<int>(bytes.Size() > INT_MAX ? INT_MAX : bytes.Size()), 1.0, 0);
    }
    // False here means that the table already held this value, so nothing is sent. An empty slot
    // never compares equal and therefore always gets past this test.
    if (!setLocalSlotData(slot)) {
        return false;
    }
    if (type == Slot::TypeBinary || type == Slot::TypeBinaryUnpaced) {
        int id = 0;
        {
            Guard guard(*this);
            // Queued under key and type together, so a paced and an unpaced value of the same slot
            // have different queue keys.
            id = m_oSendBuffer.addProperty(priority, FComSessionSlotKeyEx(slot.Key(), type), bytes.Data(),
                                           bytes.Size());
        }
        // Filled in only for queued values; on every other path the caller's variable keeps what
        // it had.
        if (job != nullptr) {
            *job = id;
        }
        // Called after the block above has released the session guard.
        try2senddata();
        return true;
    }
    if (type == Slot::TypeBinaryLocal) {
        return true;
    }
    {
        // A newer value of another kind replaces whatever bytes still wait.
        Guard guard(*this);
        // The type is part of the queue key, so each queued kind needs a removal of its own.
        m_oSendBuffer.removeProperty(FComSessionSlotKeyEx(slot.Key(), Slot::TypeBinary));
        m_oSendBuffer.removeProperty(FComSessionSlotKeyEx(slot.Key(), Slot::TypeBinaryUnpaced));
    }
    // By now the value is in the table, so false at this point means stored but not sent.
    return sendSlotData(slot) != 0;
}

bool FComSession::setSlotData(const FComSessionSlotKey& key, bool value)
{
    Slot slot(key);
    // The assignment sets the type word along with the value; the constructor alone leaves the
    // slot empty.
    slot = value;
    return setSlotData(slot, DefaultSlotPriority, nullptr);
}

bool FComSession::setSlotData(const FComSessionSlotKey& key, int value)
{
    Slot slot(key);
    slot = value;
    return setSlotData(slot, DefaultSlotPriority, nullptr);
}

bool FComSession::setSlotData(const FComSessionSlotKey& key, const TFBinary<unsigned char>& value)
{
    Slot slot(key);
    // Assigning bytes makes the slot TypeBinary, so this overload takes the paced and queued path.
    // The other binary kinds need setBinary and the Slot overload.
    slot = value;
    return setSlotData(slot, DefaultSlotPriority, nullptr);
}

int FComSession::sendSlotData(const Slot& slot)
{
    // The state test and the send under the send lock, which the state
    // change of a leave or close takes too: a value that found the session
    // online is on the wire before the leave, and none follows it.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
    if (State() != StateOnline) {
        return 0;
    }
    // A type outside the table, such as 3, goes out as TypeEmpty, which is also what the table's
    // own copy of such a slot becomes.
    const int32_t type = Slot::isValidType(slot.Type()) ? slot.Type() : static_cast<int32_t>(Slot::TypeEmpty);
    Structs::SessionUpdateSlot record;
    fillConnectedBase(record.base.Value());
    Structs::SessionSlotData& data = record.sd.Value();
    data.iClientId = slot.Key().ClientId();
    data.sKey = slot.Key().Name();
    data.dataType = type;
    const TFBinary<unsigned char>& bytes = bytesOf(slot);
    // Fills just the field that belongs to the type; onSessionSlotDataReceived picks the field to
    // read by the same type word.
    switch (type) {
    case Slot::TypeBool:
        data.bBoolValue = slot.BoolValue();
        break;
    case Slot::TypeInt:
        data.iIntValue = slot.IntValue();
        break;
    case Slot::TypeDouble:
        data.dDecimalValue = slot.DoubleValue();
        break;
    case Slot::TypeText:
        data.sStringValue = slot.TextValue();
        break;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
    case Slot::TypeBinaryLocal:
        // Counted before encryption.
        data.iBinaryDataLength = static_cast<int>(bytes.Size() > INT_MAX ? INT_MAX : bytes.Size());
        break;
    default:
        break;
    }
    FMStr<wchar_t> header;
    if (!FEncXmlTools<wchar_t>::serializeStructure(record, header, true)) {
        return 0;
    }
    // Values of the other kinds travel inside the header, so no content follows.
    if (!Slot::isBinaryType(type)) {
        return sendMessage(header);
    }
    // Has to live until sendMessage returns, because content may point into this buffer.
    std::unique_ptr<unsigned char[]> sealed;
    const unsigned char* content = nullptr;
    long contentLength = 0;
    if (!sealContent(bytes.Data(), bytes.Size(), sealed, content, contentLength)) {
        return 0;
    }
    const int result = sendMessage(header, content, static_cast<unsigned int>(contentLength));
    // Counts only what was sent, and by its length after sealing, unlike iBinaryDataLength. A
    // 10-byte value in a 16-byte frame adds 16.
    if (result > 0) {
        addUnconfirmedSlotBytes(static_cast<int>(contentLength > INT_MAX ? INT_MAX : contentLength));
    }
    return result;
}

bool FComSession::clearSlotData(const FComSessionSlotKey& key)
{
    // As in sendSlotData: no clear goes out after the leave.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
    if (State() != StateOnline) {
        return false;
    }
    // A wildcard key removes every matching slot of its client, and one match is enough for true.
    const bool removed = removeLocalSlotData(key);
    // Pending bytes of the key go whether or not the table held it.
    m_oSendBuffer.removeProperty(FComSessionSlotKeyEx(key, Slot::TypeBinaryUnpaced));
    m_oSendBuffer.removeProperty(FComSessionSlotKeyEx(key, Slot::TypeBinary));
    // When the table held nothing under the key, no clear record goes out.
    if (!removed) {
        return false;
    }
    Structs::SessionClearSlot record;
    fillConnectedBase(record.base.Value());
    record.iClientId = key.ClientId();
    // The name is sent as given, a trailing "*" included, so one record stands for all slots a
    // wildcard removed.
    record.sKey = key.Name();
    return sendRecord(*this, record);
}

// Neither tests the state nor touches the table; the result is that of sendRecord and says nothing
// about the slot's value.
bool FComSession::requestSlot(const FComSessionSlotKey& key, SlotRequestType type)
{
    Structs::SessionRequestManualSlot record;
    fillConnectedBase(record.base.Value());
    record.iClientId = key.ClientId();
    record.sKey = key.Name();
    record.type = static_cast<int>(type);
    return sendRecord(*this, record);
}

// Opens a group of updates by prefix, and sendEndUpdateSlots closes it. Neither reports a failed
// send.
void FComSession::sendBeginUpdateSlots(const wchar_t* prefix)
{
    Structs::SessionBeginUpdateSlots record;
    sendGroupRecord(record, prefix);
}

void FComSession::sendEndUpdateSlots(const wchar_t* prefix)
{
    Structs::SessionEndUpdateSlots record;
    sendGroupRecord(record, prefix);
}

// Works for any record with a base and a strPrefix, so the begin and end records are filled in the
// same way.
template <class Record>
void FComSession::sendGroupRecord(Record& record, const wchar_t* prefix)
{
    fillConnectedBase(record.base.Value());
    record.strPrefix = FGStr<wchar_t>(prefix);
    sendRecord(*this, record);
}

// ---------------------------------------------------------------------------
// Receiving

void FComSession::onSessionSlotDataReceived(const FEncXmlNode<char>& root, FComMessage& message)
{
    Structs::SessionSlotData record;
    FEncXmlTools<char>::deserializeStructure(record, root);
    const FGStr<wchar_t> keyName = record.sKey.Value();
    const int clientId = record.iClientId.Value();
    const int type = record.dataType.Value();

    // Starts out empty, and stays so if the type matches no case below. A null name is allowed and
    // gives a key without a name.
    Slot slot(FComSessionSlotKey(keyName.str(), clientId));
    switch (type) {
    case Slot::TypeBool:
        slot = record.bBoolValue.Value();
        break;
    case Slot::TypeInt:
        // The cast selects the int assignment whatever integer type the field has; bool and double
        // overloads exist beside it.
        slot = static_cast<int>(record.iIntValue.Value());
        break;
    case Slot::TypeDouble:
        slot = static_cast<double>(record.dDecimalValue.Value());
        break;
    case Slot::TypeText:
        slot = record.sStringValue.Value();
        break;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
    case Slot::TypeBinaryLocal: {
        TFBinary<unsigned char> payload;
        // Returning from here leaves the stored value as it was and raises no event.
        if (!openContent(message, payload)) {
            logSession("Dropping a <SessionSlotData> whose content is no ciphertext of this session", keyName,
                       clientId);
            return;
        }
        // Keeps the received kind, 64 or 128 included; a plain assignment would turn it into
        // TypeBinary.
        slot.setBinary(payload, type);
        break;
    }
    default:
        break;  // outside the slot types: an empty slot
    }
    logSession("Receiving a <SessionSlotData> notification", keyName, clientId);
    updateSlotData(slot);
}

// Succeeds in three cases: no content, which leaves payload as it came; no decryption stream,
// where the content is taken as it is; and content that decrypts to exactly one value. On false,
// payload is untouched.
bool FComSession::openContent(FComMessage& message, TFBinary<unsigned char>& payload)
{
    const long length = message.ContentLength();
    if (length <= 0) {
        return true;
    }
    const unsigned char* content = static_cast<const unsigned char*>(static_cast<const void*>(message));
    std::unique_ptr<FEncByteStream> clone;
    {
        Guard guard(*this);
        if (m_refDecStream) {
            // Decrypting on a clone leaves the session's stream as it was, and lets the work below
            // run without the guard.
            clone.reset(m_refDecStream->clone());
        }
    }
    if (!clone) {
        payload = TFBinary<unsigned char>(content, length);
        return true;
    }
    // One value is one frame: a count, the bytes and fill up to whole
    // blocks. Content of any other shape is not what a participant of this
    // session encrypted, and plain bytes must not pass as decrypted ones.
    long written = 0;
    clone->write(content, length, written);
    const long long ready = clone->Size();
    // Plain bytes can never outnumber the encrypted ones. The test also keeps the allocation below
    // within the content's length.
    if (ready < 0 || ready > length) {
        return false;
    }
    std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(ready > 0 ? ready : 1)]);
    long got = 0;
    if (ready > 0) {
        clone->read(plain.get(), static_cast<long>(ready), got);
    }
    // The count takes 4 bytes and the sum is rounded up to 16: 10 plain bytes need 29 / 16 * 16 =
    // 16, while 13 need 32 / 16 * 16 = 32. Any other content length is refused.
    if (got < 0 || got != ready || (4 + got + 15) / 16 * 16 != length) {
        return false;
    }
    const auto* aes = dynamic_cast<const FEncCryptAesDecStream*>(clone.get());
    // The size test alone is not enough: two frames of 10 bytes make 32 encrypted and 20 plain
    // bytes, and 39 / 16 * 16 is 32 as well. Only the frame count tells them from one value.
    if (aes != nullptr && (aes->FrameCount() != 1 || aes->NegativeCount() || aes->FramePending())) {
        return false;
    }
    // After release the unique_ptr no longer frees the array, so every failing return has to come
    // before this line.
    payload.setData(plain.release(), got, true);
    return true;
}

void FComSession::onSlotUpdate(const Slot& slot)
{
    // The event carries the key alone. A listener fetches the value with getSlotData and may find
    // a newer one by then.
    FComSessionSlotKey key = slot.Key();
    SessionSlotUpdate.raise(this, key);
}

bool FComSession::updateSlotData(const Slot& slot)
{
    // A received value is announced even when it equals the stored one.
    setLocalSlotData(slot);
    const wchar_t* name = slot.Key().NameText();
    // State-map slots go to applyStateMapSlot and raise neither the property change nor the slot
    // event below.
    if (std::wcsncmp(name, StateMapPrefix, StateMapPrefixLength) == 0) {
        FGStr<wchar_t> entry;
        int first = 0;
        int second = 0;
        int index = 0;
        if (!decodeStateMapSlotName(name, entry, first, second, index)) {
            // A malformed name is not applied, yet its slot stays in the table, as it was stored
            // above.
            return false;
        }
        applyStateMapSlot(entry, first, second, index, slot);
        return true;
    }
    const FGStr<wchar_t> property = propertyName(slot.Key());
    // Comes after the store and with the slot lock released, so a listener that calls getSlotData
    // finds the value in place.
    notifyPropertyChanged(property.str());
    onSlotUpdate(slot);
    return true;
}

// Splits "map:first:second:index:entry": "map:3:-1:7:door" gives 3, -1, 7 and "door". The entry is
// all that follows the third number's colon, further colons included. On false the output
// arguments are untouched.
bool FComSession::decodeStateMapSlotName(const wchar_t* slotName, FGStr<wchar_t>& entry, int& first, int& second,
                                         int& index)
{
    if (slotName == nullptr || std::wcsncmp(slotName, StateMapPrefix, StateMapPrefixLength) != 0) {
        return false;
    }
    const wchar_t* text = slotName + StateMapPrefixLength;
    long length = static_cast<long>(std::wcslen(text));
    // A trailing "*" makes the key a wildcard for the table only.
    if (length > 0 && text[length - 1] == L'*') {
        // Shortens the range without changing the text, so "map:1:2:3:ab*" gives the entry "ab".
        --length;
    }
    const wchar_t* end = text + length;
    const wchar_t* parts[3] = {};
    const wchar_t* at = text;
    for (int i = 0; i < 3; ++i) {
        const wchar_t* colon = at;
        while (colon < end && *colon != L':') {
            ++colon;
        }
        // Each number needs a colon after it: "map:1:2:3" fails, while "map:1:2:3:" passes with
        // nothing left for the entry.
        if (colon >= end) {
            return false;
        }
        if (!numberPart(at, colon)) {
            return false;
        }
        parts[i] = at;
        at = colon + 1;
    }
    // Parsed only once all three parts have passed, so a bad third part cannot leave the first two
    // outputs changed. Each pointer runs on into the rest of the name, so parsing has to end at
    // the colon.
    first = detail::parseDecimal<int>(parts[0]);
    second = detail::parseDecimal<int>(parts[1]);
    index = detail::parseDecimal<int>(parts[2]);
    // The length is given because the text itself may still end in the "*" that was cut off above.
    entry = FGStr<wchar_t>(FStrToken<wchar_t>(at, static_cast<long>(end - at)));
    return true;
}

}  // namespace FSpace
