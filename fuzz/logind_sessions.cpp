// logind's replies as the login session lookups read them (the session
// list, seat0's active session, a session's user, texts and leader, the id
// in a session's path), each from a message of whatever values and types
// the input lists, and the choices made of the sessions read: the console
// user and a user's session. Besides staying within the input: a reply of
// another shape gives nothing, no more sessions than the bound are kept,
// no text is longer than 255 bytes, and each choice is one the sessions
// allow.
// Layout: step byte, then the values (see bus_message.h), or for the
// choices a list of sessions made of a few names, ids and types.

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FSysInfoSession.h"
#include "bus_message.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::BusValue;
using FSpace::Testing::fuzzCheck;

namespace {

std::string cut(const std::string& text)
{
    return text.substr(0, 255);
}

const char* const kIds[] = {"c1", "c2", "3", ""};
const char* const kNames[] = {"alice", "bob", "gdm", "loginwindow", ""};
const char* const kClasses[] = {"user", "greeter", "background", ""};
const char* const kTypes[] = {"x11", "wayland", "tty", ""};

void choices(Testing::Reader& in)
{
    std::vector<FLogindSession> sessions;
    for (int n = in.byte() % 9; n > 0; --n) {
        FLogindSession s;
        s.id = kIds[in.byte() % 4];
        s.name = kNames[in.byte() % 5];
        s.uid = static_cast<uint32_t>(in.number());
        s.sessionClass = kClasses[in.byte() % 4];
        s.type = kTypes[in.byte() % 4];
        s.display = in.byte() % 2 == 0 ? "" : ":0";
        sessions.push_back(s);
    }
    const std::string active = kIds[in.byte() % 4];
    int uid = -7;
    const std::string console = FLogindSessions::consoleUser(sessions, active, uid);
    bool found = console.empty() && uid == -1;
    for (const FLogindSession& s : sessions) {
        if (s.id == active && !active.empty()) {
            found = found || (s.sessionClass == "greeter" && console == "loginwindow" && uid == -1) ||
                    (s.sessionClass != "greeter" && s.name == console && static_cast<int>(s.uid) == uid);
        }
    }
    fuzzCheck(found);

    const std::string user = kNames[in.byte() % 5];
    bool listed = false;
    const FLogindSession* chosen = FLogindSessions::sessionOfUser(sessions, active, user.c_str(), listed);
    bool anyOfUser = false;
    bool graphicalActive = false;
    bool graphical = false;
    for (const FLogindSession& s : sessions) {
        anyOfUser = anyOfUser || s.name == user;
        graphical = graphical || (s.name == user && s.graphical());
        graphicalActive = graphicalActive || (s.name == user && s.graphical() && s.id == active);
    }
    fuzzCheck(listed == anyOfUser && (chosen != nullptr) == graphical);
    if (chosen != nullptr) {
        fuzzCheck(chosen >= sessions.data() && chosen < sessions.data() + sessions.size());
        fuzzCheck(chosen->name == user && chosen->graphical() && (chosen->id == active) == graphicalActive);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Testing::Reader in(data, size);
    const uint8_t step = in.byte() % 7;
    if (step == 6) {
        choices(in);
        return 0;
    }
    if (step == 5) {
        const std::string path = in.rest();
        const std::string id = FLogindSessions::idOfPath(path);
        fuzzCheck(id.find('/') == std::string::npos && id.size() <= path.size());
        fuzzCheck(path.compare(path.size() - id.size(), id.size(), id) == 0);
        return 0;
    }
    static const char* const kExpected[] = {"a(susso)", "(so)", "(uo)", "s", "u"};
    Testing::BusValues values(in, {"c1", "seat0", "/org/freedesktop/login1/session/c1", "greeter", "x11"});
    std::vector<BusValue> made;
    sd_bus_message* m = Testing::busMessage(values, {kExpected[step]}, made);
    if (m == nullptr) {
        return 0;
    }
    const BusValue& first = made[0];
    const bool shaped = first.signature == kExpected[step];
    switch (step) {
    case 0: {
        std::vector<std::pair<std::string, std::string>> sessions;
        const bool ok = FLogindSessions::listed(m, sessions);
        fuzzCheck(ok == shaped);
        if (ok) {
            const size_t expected = std::min(first.items.size(), FLogindSessions::MaxSessions);
            fuzzCheck(sessions.size() == expected);
            for (size_t i = 0; i < expected; ++i) {
                fuzzCheck(sessions[i].first == cut(first.items[i].items[0].text));
                fuzzCheck(sessions[i].second == first.items[i].items[4].text);
            }
        }
        break;
    }
    case 1: {
        const std::string active = FLogindSessions::activeSession(m);
        fuzzCheck(active == (shaped ? cut(first.items[0].text) : std::string()));
        break;
    }
    case 2: {
        uint32_t uid = 0;
        const bool ok = FLogindSessions::user(m, uid);
        fuzzCheck(ok == shaped && (!ok || uid == static_cast<uint32_t>(first.items[0].number)));
        break;
    }
    case 3: {
        std::string text = "unread";
        const bool ok = FLogindSessions::text(m, text);
        fuzzCheck(ok == shaped && text == (ok ? cut(first.text) : std::string("unread")));
        break;
    }
    default: {
        uint32_t pid = 0;
        const bool ok = FLogindSessions::leader(m, pid);
        fuzzCheck(ok == shaped && (!ok || pid == static_cast<uint32_t>(first.number)));
        break;
    }
    }
    sd_bus_message_unref(m);
    return 0;
}
