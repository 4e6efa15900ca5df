/*
 * Supplies the policy tests with expected values and with a place to run the policy. Two text
 * tables are parsed into rows; settingOf turns a row into the setting name for a role, and
 * expectedBindables joins both tables to say what a flag should show for a given defaults record.
 * The accessors map leads from a flag's method name in a table row to the real flag. PolicyRoom
 * brings a session online, lists its participants and then binds a policy to it, while BindableLog
 * subscribes to the flags and collects their events until take is called.
 */
#pragma once

// The permission policy's two hand-kept tables (the defaults record and the
// observable flags), read from the data files beside the tests, and the
// accessors of the flags by name, and a policy bound to a scripted session.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "permission_support.h"
#include "session_participant_support.h"
#include "session_support.h"

namespace FSpace::Testing {

using Policy = FComSessionPermissionManagerKmo;

// One byte of the defaults record: its setting key, or the feature of an
// allowance of the active role, or neither; order 0 when never published.
struct DefaultsRow {
    int byte = 0;
    std::string key;
    std::string allowance;
    int order = 0;
};

// One observable flag: order is its place in the evaluation pass, counted from 1, and accessor is
// the method that returns it. With suffix set, name is just a stem such as
// SETTING_FUNCTION_RECORD_, to which settingOf adds the role.
struct BindableRow {
    int order = 0;
    std::string accessor;
    std::string name;
    bool suffix = false;
    int declared = 0;
};

// Returns the lines that are neither blank nor start with '#'. A file that cannot be opened fails
// the running test but still yields an empty list, so callers go on with no rows.
inline std::vector<std::string> tableLines(const char* file)
{
    std::ifstream in(std::string(KMO_SOURCE_DIR) + "/protocols/session/tests/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

inline std::vector<DefaultsRow> defaultsTable()
{
    std::vector<DefaultsRow> out;
    for (const std::string& line : tableLines("policy_defaults_table.txt")) {
        std::istringstream fields(line);
        DefaultsRow row;
        std::string key;
        std::string order;
        fields >> row.byte >> key >> order;
        // The prefix is 10 characters long, so "allowance:CHAT" leaves "CHAT". A lone "-" matches
        // neither branch and leaves both key and allowance empty.
        if (key.rfind("allowance:", 0) == 0) {
            row.allowance = key.substr(10);
        } else if (key != "-") {
            row.key = key;
        }
        // A "-" means never published and becomes 0. Other text that does not start with a number,
        // or a missing third field, makes std::stoi throw and ends the test.
        row.order = order == "-" ? 0 : std::stoi(order);
        out.push_back(row);
    }
    return out;
}

inline std::vector<BindableRow> bindablesTable()
{
    std::vector<BindableRow> out;
    for (const std::string& line : tableLines("policy_bindables_table.txt")) {
        std::istringstream fields(line);
        BindableRow row;
        std::string suffix;
        fields >> row.order >> row.accessor >> row.name >> suffix >> row.declared;
        // Just the exact word "yes" counts; a misspelt value reads as no suffix.
        row.suffix = suffix == "yes";
        out.push_back(row);
    }
    return out;
}

// The setting a row reads for a master or another participant.
inline std::string settingOf(const BindableRow& row, bool master)
{
    // With suffix set, SETTING_FUNCTION_RECORD_ becomes SETTING_FUNCTION_RECORD_MASTER or
    // SETTING_FUNCTION_RECORD_CLIENT. Without it both roles get the same name.
    return row.name + (row.suffix ? (master ? "MASTER" : "CLIENT") : "");
}

using Accessor = Policy::Bindable (Policy::*)() const;

// The map iterates by accessor name, not in evaluation order, so a test that compares event order
// has to walk bindablesTable instead. A new flag needs an entry here as well as a table row.
inline const std::map<std::string, Accessor>& accessors()
{
#define KMO_ACCESSOR(name) {#name, &Policy::name}
    static const std::map<std::string, Accessor> all = {
        KMO_ACCESSOR(bindableDesktopSharing_AllowZoom),
        KMO_ACCESSOR(bindableDesktopSharing_AllowRemoteColormode),
        KMO_ACCESSOR(bindableDesktopSharing_AllowRemoteRecording),
        KMO_ACCESSOR(bindableDesktopSharing_AllowMyRecording),
        KMO_ACCESSOR(bindableDesktopSharing_AutoControl_All),
        KMO_ACCESSOR(bindableDesktopSharing_AutoControl_Master),
        KMO_ACCESSOR(bindableDesktopSharing_AutoShare_FirstClient),
        KMO_ACCESSOR(bindableDesktopSharing_AutoShare_Master),
        KMO_ACCESSOR(bindableDesktopSharing_Control_NoConfirmation_FromClient),
        KMO_ACCESSOR(bindableDesktopSharing_Control_NoConfirmation_FromMaster),
        KMO_ACCESSOR(bindableDesktopSharing_NoConfirmation_FromClient),
        KMO_ACCESSOR(bindableDesktopSharing_NoConfirmation_FromMaster),
        KMO_ACCESSOR(bindableDesktopSharing_InitZoom),
        KMO_ACCESSOR(bindableDesktopSharing_ResetClipboard),
        KMO_ACCESSOR(bindableDesktopSharing_WindowLogEnabled),
        KMO_ACCESSOR(bindableDesktopSharing_WindowFramesEnabled),
        KMO_ACCESSOR(bindableAlwaysConfirm),
        KMO_ACCESSOR(bindableRenameAllowed),
        KMO_ACCESSOR(bindableMainBar_Quickstart),
        KMO_ACCESSOR(bindableMainBar_Session),
        KMO_ACCESSOR(bindableMainBar_Chat),
        KMO_ACCESSOR(bindableClientHasChat),
        KMO_ACCESSOR(bindableMainBar_Fileboard),
        KMO_ACCESSOR(bindableClientHasFileboard),
        KMO_ACCESSOR(bindableMainBar_Video),
        KMO_ACCESSOR(bindableMainBar_MyVideo),
        KMO_ACCESSOR(bindableClientHasVideo),
        KMO_ACCESSOR(bindableMainBar_Audio),
        KMO_ACCESSOR(bindableClientHasAudio),
        KMO_ACCESSOR(bindableMainBar_Information),
        KMO_ACCESSOR(bindableMainBar_Desktopsharing),
        KMO_ACCESSOR(bindableMainBar_Conference),
        KMO_ACCESSOR(bindableMainBar_Telco),
        KMO_ACCESSOR(bindableMainBar_Monitor),
        KMO_ACCESSOR(bindableMainBar_Users),
        KMO_ACCESSOR(bindableVideo_AutoShare),
        KMO_ACCESSOR(bindableFunction_Record),
        KMO_ACCESSOR(bindableFunction_ChoosePresentator),
        KMO_ACCESSOR(bindableFunction_ChooseController),
    };
#undef KMO_ACCESSOR
    return all;
}

inline Policy::Bindable bindableOf(const Policy& policy, const std::string& accessor)
{
    // An accessor name that is not in the map makes at() throw std::out_of_range.
    return (policy.*accessors().at(accessor))();
}

inline FMStr<wchar_t> wideName(const std::string& text)
{
    FMStr<wchar_t> out;
    for (char c : text) {
        // Going through unsigned char keeps a byte above 127 from turning into a negative value
        // where char is signed.
        const wchar_t w = static_cast<unsigned char>(c);
        out.append(&w, 1);
    }
    return out;
}

// The flags as the bindables table expects them: each row's setting read
// for the role, from the record; overrides replace settings by name.
inline std::map<std::string, bool> expectedBindables(const Policy::Defaults& record, bool master,
                                                     const std::map<std::string, bool>& overrides = {})
{
    std::map<std::string, int> byteOf;
    for (const auto& row : defaultsTable()) {
        byteOf[row.key] = row.byte;
    }
    std::map<std::string, bool> out;
    for (const auto& row : bindablesTable()) {
        const std::string name = settingOf(row, master);
        const auto over = overrides.find(name);
        // An override wins even when the record's byte says otherwise. Without one the setting
        // must have a row in the defaults table, since at() throws for an unknown name.
        out[row.accessor] = over != overrides.end() ? over->second : record.flags[byteOf.at(name)] != 0;
    }
    return out;
}

// Every flag's current value, by accessor name.
inline std::map<std::string, bool> bindableValues(const Policy& policy)
{
    std::map<std::string, bool> out;
    for (const auto& row : bindablesTable()) {
        out[row.accessor] = bindableOf(policy, row.accessor)->Value();
    }
    return out;
}

// The record made of the given ones.
inline Policy::Defaults defaultsWith(const std::vector<int>& ones)
{
    Policy::Defaults record;
    for (int byte : ones) {
        // Bytes that are not listed keep what a new record holds, and an index must stay below
        // Defaults::Count because nothing checks it here.
        record.flags[byte] = 1;
    }
    return record;
}

// The record of a session without a profile: these bytes are 1.
inline Policy::Defaults builtInDefaults()
{
    std::vector<int> ones = {0, 2, 4, 5, 6, 8, 10, 12, 14, 16, 17, 18, 19, 39, 41, 44, 45, 80, 85, 87, 89, 91, 93, 95,
                             99, 101, 105};
    // Both ends belong to each run, giving 14 bytes here and 5 in the next loop. With the 27
    // listed above, 46 bytes are 1.
    for (int i = 48; i <= 61; ++i) {
        ones.push_back(i);
    }
    for (int i = 74; i <= 78; ++i) {
        ones.push_back(i);
    }
    return defaultsWith(ones);
}

// Records the events of every flag, by accessor name, in order.
class BindableLog {
public:
    explicit BindableLog(const Policy& policy)
    {
        for (const auto& [name, accessor] : accessors()) {
            // A deque keeps its elements in place while it grows at the end, so the addresses
            // handed to the delegates below stay valid.
            Entry& entry = m_entries.emplace_back();
            entry.log = this;
            entry.name = name;
            entry.value = (policy.*accessor)();
        }
        for (Entry& entry : m_entries) {
            entry.value->add(new FBindableValue<bool>::ValueChangedDelegate<Entry>(&entry, &Entry::changed));
        }
    }
    // Unsubscribes while the entries still exist, because a flag held elsewhere can outlive this
    // log and would otherwise call into a destroyed entry. The delegates are rebuilt from the same
    // entry and method, as no pointer to the added ones is kept.
    ~BindableLog()
    {
        for (Entry& entry : m_entries) {
            entry.value->remove(new FBindableValue<bool>::ValueChangedDelegate<Entry>(&entry, &Entry::changed));
        }
    }
    // A copied entry would still point to the first log through its log field, and the
    // subscriptions would still name the first log's entries.
    BindableLog(const BindableLog&) = delete;
    BindableLog& operator=(const BindableLog&) = delete;

    // Swaps the lines out under the lock, so each call returns what arrived since the call before,
    // and a second call with no event between them returns nothing.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }

private:
    struct Entry {
        BindableLog* log = nullptr;
        std::string name;
        Policy::Bindable value;
        void changed(FBindableValue<bool>* sender, FBindableValue<bool>::EventArgs& args)
        {
            // The value is stored before its event, and the event carries it.
            EXPECT_EQ(sender->Value(), args.value);
            // The event runs on the thread that set the flag, which may differ from the one
            // calling take.
            std::lock_guard<std::mutex> guard(log->m_lock);
            log->m_lines.push_back(name + "=" + (args.value ? "1" : "0"));
        }
    };
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    // Filled in the constructor and not resized afterwards, which lets changed read its own name
    // without the lock.
    std::deque<Entry> m_entries;
};

inline ClientSpec member(int id, bool master = false, bool audio = false)
{
    return ClientSpec(id, L"n" + std::to_wstring(id), master, 1, {}, {}, {}, {}, {}, audio);
}

// A scripted session in session with its participants, and a policy bound
// to it.
struct PolicyRoom {
    // The order matters: the identity makes 7 the local id, the session goes online, and the
    // participant list arrives before the policy is bound, so binding finds 5 and 6 already there.
    explicit PolicyRoom(bool localMaster, bool externalAudio = false,
                        std::vector<ClientSpec> others = {member(5), member(6, false, true)})
    {
        FSessionSettings settings;
        settings.bAudioControlsExternal = externalAudio;
        s = makeScriptedSession(shortTiming(600000), TFBinary<unsigned char>(), settings);
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(FComSession::StateOnline);
        others.insert(others.begin(), member(7, localMaster, true));
        receive(s, infoXml(others));
        policy = new Policy(false);
        held = FRef<FComSessionPermissionManager>(policy);
        policy->setParentSession(FReference<FComSession>(s.session.get()));
    }
    ~PolicyRoom() { held = nullptr; }

    // Publishes a session-wide setting; the policy hears nothing of it.
    void setting(const std::string& name, bool value, int client = 0)
    {
        // Client 0 addresses the session-wide slot and another id that participant's own slot. The
        // flags move at the next pass, for example through applyValues.
        policy->setSettingBool(wideName(name), client, value);
    }
    bool value(const std::string& accessor) { return bindableOf(*policy, accessor)->Value(); }
    // Each written slot as "name client value".
    std::vector<std::string> written()
    {
        using Slot = TFComSessionSlot<FComSessionSlotKey>;
        std::vector<std::string> out;
        for (const Slot& slot : s.session->writtenSlots()) {
            std::string line;
            const FGStr<wchar_t> name = slot.Key().Name();
            for (const wchar_t* p = name.c_str(); p != nullptr && *p != 0; ++p) {
                line.push_back(static_cast<char>(*p));
            }
            // A slot that is not a bool also prints 0, so a 0 alone does not prove that false was
            // written.
            line += " " + std::to_string(slot.Key().ClientId()) + " " +
                    (slot.Type() == Slot::TypeBool && slot.BoolValue() ? "1" : "0");
            out.push_back(line);
        }
        return out;
    }
    // Counts frames, not slots: a frame with two slot elements adds 1.
    size_t slotFramesSent()
    {
        size_t count = 0;
        for (const auto& frame : s.packager->sentFrames()) {
            count += frame.bytes.find("<SessionUpdateSlot") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    ScriptedSession s;
    // A bare pointer for direct calls, valid as long as held keeps the policy alive.
    Policy* policy = nullptr;
    FRef<FComSessionPermissionManager> held;
};

}  // namespace FSpace::Testing
