#pragma once

// One engine on a real session over the scripted packager, joined as client
// 1 of session 11 with participants 2 and 3: channel data and slot values of
// the others arrive as the server would deliver them, and what the engine
// wrote and sent can be read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FComSessionEngine.h"
#include "TestSessionEngine.h"
#include "channel_support.h"
#include "session_participant_support.h"

namespace FSpace::Testing {

using EngineSlot = TFComSessionSlot<FComSessionSlotKey>;

inline const std::string kEnginePrefix = "{a438add2-063c-4d3f-9daa-afb7f0595cd3}:";

inline std::string headerBytes(int32_t length, const FEngineKey& key, int32_t type, int32_t parameter = 0)
{
    FComSessionEngineDataHeader header;
    header.iLength = length;
    header.key = key;
    header.iType = type;
    header.iParameter = parameter;
    unsigned char out[24];
    header.write(out);
    return std::string(reinterpret_cast<const char*>(out), 24);
}

inline std::string narrow(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text & 0xFF));
    }
    return out;
}

// Lines of what the engine raised, in order.
class EngineEvents {
public:
    explicit EngineEvents(FComSessionEngine& engine) : m_engine(engine)
    {
        engine.RemoteStreamAdded.add(new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngineEventArgs>(
            this, &EngineEvents::added));
        engine.RemoteStreamRemoved.add(
            new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngineEventArgs>(this,
                                                                                           &EngineEvents::removed));
        engine.RecordStateChanged.add(
            new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngine::RecordStateChangedArg>(
                this, &EngineEvents::recording));
    }
    ~EngineEvents()
    {
        m_engine.RemoteStreamAdded.remove(
            new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngineEventArgs>(this,
                                                                                           &EngineEvents::added));
        m_engine.RemoteStreamRemoved.remove(
            new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngineEventArgs>(this,
                                                                                           &EngineEvents::removed));
        m_engine.RecordStateChanged.remove(
            new FEventDelegate<EngineEvents, FComSessionEngine, FComSessionEngine::RecordStateChangedArg>(
                this, &EngineEvents::recording));
    }

    std::vector<std::string> lines() const { return m_journal.lines(); }
    void clear() { m_journal.clear(); }
    // Runs inside RemoteStreamAdded, after the line is written.
    std::function<void(FRef<FComSessionEngineRemoteStream>)> onAdded;

    static std::string keyText(const FEngineKey& key)
    {
        return std::to_string(key.iClientId) + "/" + std::to_string(key.iStreamType) + "/" +
               std::to_string(key.iInstanceId);
    }

private:
    void added(FComSessionEngine*, FComSessionEngineEventArgs& arg)
    {
        m_journal.add("added " + keyText(arg.stream->GetKey()));
        if (onAdded) {
            onAdded(arg.stream);
        }
    }
    void removed(FComSessionEngine*, FComSessionEngineEventArgs& arg)
    {
        m_journal.add("removed " + keyText(arg.stream->GetKey()));
    }
    void recording(FComSessionEngine*, FComSessionEngine::RecordStateChangedArg& arg)
    {
        m_journal.add(std::string("recording ") + (arg.bLocal ? "1" : "0") + (arg.bOthers ? "1" : "0"));
    }

    FComSessionEngine& m_engine;
    Journal m_journal;
};

// The engine as a service of a joined scripted session.
template <class E = TestSessionEngine>
class EngineOnSessionT {
public:
    explicit EngineOnSessionT(int grant = 1 << 20, FComSessionEngine::Timing timing = quickTiming(),
                             TestSessionEngine::GrabberFactory grabbers = TestSessionEngine::scriptedGrabbers(320, 200,
                                                                                                              5))
        : EngineOnSessionT(joinedSession(grant), timing, std::move(grabbers))
    {
    }
    // On a session the test made (online as client 1), with these clients.
    EngineOnSessionT(ScriptedSession session, FComSessionEngine::Timing timing,
                     TestSessionEngine::GrabberFactory grabbers,
                     const std::vector<ClientSpec>& clients = {ClientSpec(1, L"me"), ClientSpec(2, L"b"),
                                                               ClientSpec(3, L"c")})
        : s(std::move(session))
    {
        receive(s, infoXml(clients));
        engine = new E(timing, std::move(grabbers));
        events = std::make_unique<EngineEvents>(*engine);
        engine->start();
        s.session->attachService(engine);
        EXPECT_EQ(engine->State(), FComSessionService::ServiceRunning);
        s.session->clearSlotRecords();
        s.packager->clearSent();
    }
    ~EngineOnSessionT()
    {
        engine->stop();
        events.reset();
        s.session->detachAllServices();
    }

    static FComSessionEngine::Timing quickTiming()
    {
        FComSessionEngine::Timing t;
        t.readyWaitMs = 50;
        t.changeDetectMs = 0;
        return t;
    }

    // Bytes from a participant on the engine channel.
    void channel(int sender, const std::string& bytes)
    {
        receive(s, "<SessionData><iSourceClientId>" + std::to_string(sender) +
                       "</iSourceClientId><iChannelId>4663</iChannelId><iDataLen>" + std::to_string(bytes.size()) +
                       "</iDataLen></SessionData>",
                bytes);
    }
    // A participant's engine slot (name without the engine prefix) as binary.
    // A current peer says on the engine channel what its slot holds before
    // it writes it: the owner does (for its parts under this client's id,
    // the controller `prover`), unless proven is false.
    void slot(int owner, const std::string& name, const std::string& bytes, bool proven = true)
    {
        if (proven) {
            EngineSlot value;
            value.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<long>(bytes.size())),
                            EngineSlot::TypeBinary);
            prove(owner == 1 ? prover : owner, name, value);
        }
        receive(s, "<SessionSlotData><iClientId>" + std::to_string(owner) + "</iClientId><sKey>" + kEnginePrefix +
                       name + "</sKey><dataType>32</dataType><iBinaryDataLength>" + std::to_string(bytes.size()) +
                       "</iBinaryDataLength></SessionSlotData>",
                bytes);
    }
    void boolSlot(int owner, const std::string& name, bool value, bool proven = true)
    {
        if (proven) {
            EngineSlot flag;
            flag = value;
            prove(owner, name, flag);
        }
        receive(s, "<SessionSlotData><iClientId>" + std::to_string(owner) + "</iClientId><sKey>" + kEnginePrefix +
                       name + "</sKey><dataType>2</dataType><bBoolValue>" + (value ? "true" : "false") +
                       "</bBoolValue></SessionSlotData>");
    }
    // The proof a participant's engine sends of one of its slot values.
    void prove(int from, const std::string& name, const EngineSlot& value, bool answer = false)
    {
        const std::wstring wide(name.begin(), name.end());
        for (const TFBinary<unsigned char>& payload :
             FEngineSlotProofs::encode({FEngineSlotProofs::Entry{wide, FEngineSlotProofs::digestOf(&value)}})) {
            channel(from, headerBytes(static_cast<int32_t>(24 + payload.Size()), FEngineKey(from, 0, 0),
                                      FComSessionEngineDataHeader::SlotProofs, answer ? 1 : 0) +
                              std::string(reinterpret_cast<const char*>(payload.Data()),
                                          static_cast<size_t>(payload.Size())));
        }
    }
    // The writer whose proofs come with parts under this client's own id.
    int prover = 2;

    // The engine slots this client wrote, as "<name> <type>[ <header type> <key>]".
    std::vector<std::string> written() const
    {
        std::vector<std::string> out;
        for (const EngineSlot& w : s.session->writtenSlots()) {
            std::string name = narrow(w.Key().NameText());
            if (name.compare(0, kEnginePrefix.size(), kEnginePrefix) == 0) {
                name = name.substr(kEnginePrefix.size());
            }
            std::string line = name + " " + std::to_string(w.Type());
            const TFBinary<unsigned char> bytes = w.BinaryValue();
            if (name == "CURRENTSTREAM" && bytes.Size() >= 24) {
                FComSessionEngineDataHeader h;
                h.read(bytes.Data());
                line += " " + std::to_string(h.iType) + " " + EngineEvents::keyText(h.key);
            }
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> writtenStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : written()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Engine channel messages of this type the engine handed the tunnel.
    size_t sentMessages(int32_t type) const
    {
        size_t n = 0;
        for (const auto& sent : s.tunnel->sent()) {
            FComSessionEngineDataHeader h;
            if (sent.bytes.size() >= 24) {
                h.read(reinterpret_cast<const unsigned char*>(sent.bytes.data()));
                n += h.iType == type ? 1 : 0;
            }
        }
        return n;
    }
    // Roots of the group records the session sent.
    size_t sentRecords(const std::string& root) const
    {
        size_t n = 0;
        for (const auto& frame : s.packager->sentFrames()) {
            std::string header, content;
            if (decodeFrame(frame.bytes, header, content) && header.compare(0, root.size() + 1, "<" + root) == 0) {
                ++n;
            }
        }
        return n;
    }

    ScriptedSession s;
    FReference<E> engine;
    std::unique_ptr<EngineEvents> events;
};
using EngineOnSession = EngineOnSessionT<>;

}  // namespace FSpace::Testing
