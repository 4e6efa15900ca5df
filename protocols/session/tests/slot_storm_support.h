#pragma once

// Real clients in one session of the loopback server with its slot tables on
// every link, and storms of slot updates from every client at once, for the
// end-to-end slot suites.
//
// A storm keeps the rules under which the writer's own table and everyone
// else's can agree: a binary key keeps one binary kind and one priority, and
// wildcards and wildcard clears cover only names that never hold a queued
// binary value (a wildcard withdraws no queued value of the names it covers).

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionService.h"
#include "LoopbackSessionSlots.h"
#include "channel_stream_service.h"
#include "session_meetings_support.h"
#include "slot_meeting_room.h"

namespace FSpace::Testing::SlotStorms {
using FSpace::Server::Bytes;
using FSpace::Server::LoopbackSessionSlots;

using Slot = TFComSessionSlot<FComSessionSlotKey>;
using Slots = LoopbackSessionSlots;

inline std::wstring wideOf(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline std::string narrowOf(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* c = text.c_str(); c != nullptr && *c != 0; ++c) {
        out.push_back(static_cast<char>(*c & 0xFF));
    }
    return out;
}

// Counts the property notifications of its session, keeps the service slots
// it hears, and asks for the bytes of every announced value (a type 128 slot
// that arrived without bytes), as a picture reader would.
class SlotService : public FComSessionService {
public:
    explicit SlotService(unsigned int guid)
        : FComSessionService(streamServiceGuid(guid), 300 + static_cast<int>(guid), 6)
    {
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}

    void onSessionPropertyChanged(const wchar_t* name) override
    {
        properties.fetch_add(1);
        FComSessionService::onSessionPropertyChanged(name);
    }
    void onSlotUpdated(const FComSessionSlotKey& key) override
    {
        if (requestAnnounced) {
            Slot slot{key};
            if (getSlot(slot) && slot.Type() == Slot::TypeBinaryLocal && slot.BinarySize() == 0) {
                requests.fetch_add(1);
                EXPECT_TRUE(requestSlot(key, FComSession::SlotRequestManual));
            }
        }
        FComSessionService::onSlotUpdated(key);
    }
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        heard.push_back(std::to_string(key.ClientId()) + "#" + narrowOf(key.Name()));
    }
    std::vector<std::string> serviceSlots() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return heard;
    }

    std::atomic<size_t> properties{0};
    std::atomic<size_t> requests{0};
    std::atomic<bool> requestAnnounced{false};

private:
    mutable std::mutex m_lock;
    std::vector<std::string> heard;
};

struct Member {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<SlotService> service;
    FComSessionTestDriver& session() const { return *client->session; }
};

// One value of a table as the tests compare it.
struct Value {
    int type = 0;
    std::string bytes;  // the value in text form, or the binary bytes
    bool operator==(const Value&) const = default;
};
using Table = std::map<std::pair<int, std::string>, Value>;  // (client id, name)

inline std::ostream& operator<<(std::ostream& out, const Value& value)
{
    return out << "type " << value.type << " (" << value.bytes.size() << " bytes)";
}

inline Value valueOf(const Slot& slot)
{
    Value value;
    value.type = slot.Type();
    switch (slot.Type()) {
    case Slot::TypeBool:
        value.bytes = slot.BoolValue() ? "true" : "false";
        break;
    case Slot::TypeInt:
        value.bytes = std::to_string(slot.IntValue());
        break;
    case Slot::TypeDouble:
        value.bytes = std::to_string(slot.DoubleValue());
        break;
    case Slot::TypeText:
        value.bytes = narrowOf(slot.TextValue());
        break;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
    case Slot::TypeBinaryLocal: {
        const TFBinary<unsigned char> bytes = slot.BinaryValue();
        value.bytes.assign(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
        break;
    }
    default:
        break;
    }
    return value;
}

inline Table tableOf(FComSession& session)
{
    Table table;
    for (const FComSessionSlotKey& key : session.getSlots(nullptr, -1, -1)) {
        Slot slot{key};
        if (session.findSlotData(key, slot)) {
            table[{key.ClientId(), narrowOf(key.Name())}] = valueOf(slot);
        }
    }
    return table;
}

// The clients of one session, with the server's slot tables on every link
// and a slot service on every client.
class SlotRoom : public SlotMeetingRoom<Member> {
public:
    struct Options {
        bool encrypted = true;
        Slots::Unpaced unpaced = Slots::Unpaced::Bytes;
        bool echo = false;
    };

    SlotRoom(size_t count, const Options& options)
        : SlotMeetingRoom<Member>(options.encrypted, options.unpaced), m_options(options)
    {
        slots.setEcho(options.echo);
        for (size_t i = 0; i < count; ++i) {
            add();
        }
    }

    Member& add()
    {
        return addMember([this](Member& member) {
            member.service = new SlotService(1);
            member.service->requestAnnounced = m_options.unpaced == Slots::Unpaced::AnnounceFirst;
        });
    }

    // Everything a member was sent has been applied: one updateSlotData per
    // slot record, one SessionSlotUpdate and one property notification per
    // record of a name outside "map:" and per clear notice; and every request
    // it made reached the server.
    bool settled(const Member& member) const
    {
        const Slots::Sent sent = slots.sentTo(member.client->link);
        const size_t announced = sent.slotData - sent.mapSlotData + sent.clearNotices;
        size_t asked = 0;
        for (const Slots::Request& request : slots.requests()) {
            asked += request.requester == member.id ? 1 : 0;
        }
        return member.session().recordsWithPrefix("Call:updateSlotData ").size() == sent.slotData &&
               member.session().recordsWithPrefix("Event:SessionSlotUpdate ").size() == announced &&
               member.service->properties.load() == announced && member.service->requests.load() == asked;
    }

    // Waits until every member has applied what the server sent it, with the
    // counts checked as they stand then.
    void settle()
    {
        for (const Member& member : members) {
            SCOPED_TRACE("client " + std::to_string(member.id));
            EXPECT_TRUE(slots.waitFor([&] { return settled(member); }, 120000));
            const Slots::Sent sent = slots.sentTo(member.client->link);
            const size_t announced = sent.slotData - sent.mapSlotData + sent.clearNotices;
            EXPECT_EQ(member.session().recordsWithPrefix("Call:updateSlotData ").size(), sent.slotData);
            EXPECT_EQ(member.session().recordsWithPrefix("Event:SessionSlotUpdate ").size(), announced);
            EXPECT_EQ(member.service->properties.load(), announced);
        }
    }

    // Each member writes its "zz-last" slot anew and waits until the server
    // has every one: whatever a member sent before has reached the server.
    // Then the members settle.
    void sync()
    {
        ++m_round;
        for (Member& member : members) {
            Slot last{FComSessionSlotKey(L"zz-last", member.id)};
            last = m_round;
            EXPECT_TRUE(member.session().setSlotData(last, 6, nullptr));
        }
        for (const Member& member : members) {
            EXPECT_TRUE(slots.waitFor([&] {
                const auto last = slots.find(sessionId, member.id, L"zz-last");
                return last.has_value() && last->intValue == m_round;
            }));
        }
        settle();
    }

    // Every table against the writers' own: equal on every slot but those
    // whose writer holds a local-only value.
    void expectAgreement()
    {
        std::vector<Table> tables;
        for (Member& member : members) {
            tables.push_back(tableOf(member.session()));
        }
        std::set<std::pair<int, std::string>> local;
        for (size_t i = 0; i < members.size(); ++i) {
            for (const auto& [key, value] : tables[i]) {
                if (key.first == members[i].id && value.type == Slot::TypeBinaryLocal) {
                    local.insert(key);
                }
            }
        }
        for (Table& table : tables) {
            for (const auto& key : local) {
                table.erase(key);
            }
        }
        for (size_t i = 1; i < tables.size(); ++i) {
            SCOPED_TRACE("client " + std::to_string(members[i].id));
            EXPECT_EQ(tables[i].size(), tables[0].size());
            for (const auto& [key, value] : tables[0]) {
                auto found = tables[i].find(key);
                if (found == tables[i].end()) {
                    ADD_FAILURE() << "missing " << key.first << "#" << key.second;
                } else {
                    EXPECT_EQ(found->second, value) << key.first << "#" << key.second;
                }
            }
        }
        // The server holds the same names with the same types.
        std::map<std::pair<int, std::string>, int> server;
        for (const Slots::Slot& slot : slots.table(sessionId)) {
            server[{slot.clientId, std::string(slot.name.begin(), slot.name.end())}] = slot.dataType;
        }
        for (const auto& key : local) {
            server.erase(key);
        }
        std::map<std::pair<int, std::string>, int> clients;
        for (const auto& [key, value] : tables[0]) {
            clients[key] = value.type;
        }
        EXPECT_EQ(server, clients);
    }

private:
    Options m_options;
    int m_round = 0;
};

// One writer's share of a storm. Names: s* and w* hold values that go at
// once (w* also takes wildcards and wildcard clears), b* binary values at one
// priority each, u* unpaced ones, l* local ones, and state-map names.
struct Storm {
    size_t updates = 2000;
    size_t largeEvery = 400;   // 1 MB values
    size_t mediumEvery = 100;  // 100 KB values
};

struct WriterResult {
    std::vector<int> jobs;
    size_t written = 0;  // calls that returned true
};

inline WriterResult writeStorm(Member& member, const Storm& storm, unsigned seed,
                               const std::function<void(size_t)>& step = nullptr)
{
    std::mt19937 random(seed);
    WriterResult result;
    FComSessionTestDriver& session = member.session();
    const int id = member.id;
    auto key = [&](const char* prefix, unsigned count) {
        return FComSessionSlotKey(wideOf(prefix + std::to_string(random() % count)).c_str(), id);
    };
    auto nonBinary = [&](Slot& slot) {
        switch (random() % 5) {
        case 0:
            slot = static_cast<bool>(random() & 1);
            break;
        case 1:
            slot = static_cast<int>(random() % 7);
            break;
        case 2:
            slot = static_cast<double>(random() % 5) / 4;
            break;
        case 3:
            slot = FGStr<wchar_t>(wideOf("text " + std::to_string(random() % 4)).c_str());
            break;
        default:
            slot.clearValue();
            break;
        }
    };
    auto binary = [&](size_t i) {
        size_t size = random() % 2000;
        if (storm.largeEvery != 0 && i % storm.largeEvery == storm.largeEvery / 2) {
            size = 1u << 20;
        } else if (storm.mediumEvery != 0 && i % storm.mediumEvery == 3) {
            size = 100000;
        }
        const std::string bytes = pattern(size, static_cast<unsigned>(random()));
        return TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(size));
    };
    auto write = [&](const Slot& slot, unsigned int priority, bool queued) {
        int job = 0;
        if (session.setSlotData(slot, priority, queued ? &job : nullptr)) {
            ++result.written;
            if (queued) {
                result.jobs.push_back(job);
            }
        }
    };
    for (size_t i = 0; i < storm.updates; ++i) {
        if (step) {
            step(i);
        }
        const unsigned pick = random() % 100;
        if (pick < 28) {
            Slot slot{key("s", 10)};
            nonBinary(slot);
            write(slot, 6, false);
        } else if (pick < 38) {
            Slot slot{key("w", 12)};
            nonBinary(slot);
            write(slot, 6, false);
        } else if (pick < 43) {
            const std::string pattern = random() % 3 == 0 ? "w*" : "w1*";
            Slot slot{FComSessionSlotKey(wideOf(pattern).c_str(), id)};
            slot = static_cast<int>(random() % 7);
            write(slot, 6, false);
        } else if (pick < 47) {
            static const char* const prefixes[] = {"s", "w", "b", "u"};
            const bool wildcard = random() % 4 == 0;
            const FComSessionSlotKey cleared =
                wildcard ? FComSessionSlotKey(L"w1*", id) : key(prefixes[random() % 4], 8);
            if (session.clearSlotData(cleared)) {
                ++result.written;
            }
        } else if (pick < 70) {
            const unsigned n = random() % 8;
            Slot slot{FComSessionSlotKey(wideOf("b" + std::to_string(n)).c_str(), id)};
            slot.setBinary(binary(i), Slot::TypeBinary);
            write(slot, n % 3 == 0 ? 3u : 6u, true);
        } else if (pick < 80) {
            const unsigned n = random() % 5;
            Slot slot{FComSessionSlotKey(wideOf("u" + std::to_string(n)).c_str(), id)};
            slot.setBinary(binary(i), Slot::TypeBinaryUnpaced);
            write(slot, n % 2 == 0 ? 9u : 6u, true);
        } else if (pick < 84) {
            Slot slot{random() % 2 == 0 ? key("b", 8) : key("u", 5)};
            slot = static_cast<int>(random() % 3);
            write(slot, 6, false);
        } else if (pick < 88) {
            Slot slot{key("l", 3)};
            slot.setBinary(binary(i), Slot::TypeBinaryLocal);
            write(slot, 6, false);
        } else {
            const std::string index = std::to_string(random() % 3);
            const std::string name = "map:1:" + std::to_string(id) + ":" + index + ":e" + std::to_string(random() % 6);
            Slot slot{FComSessionSlotKey(wideOf(name).c_str(), id)};
            slot = static_cast<bool>(random() & 1);
            write(slot, 6, false);
        }
    }
    return result;
}

// Every writer at once, then the queues drained and the replies home. step
// runs before each update of the first writer.
inline void runStorm(SlotRoom& r, const Storm& storm, unsigned seed,
                     const std::function<void(size_t)>& step = nullptr)
{
    std::vector<WriterResult> results(r.members.size());
    std::vector<std::thread> writers;
    for (size_t m = 0; m < r.members.size(); ++m) {
        writers.emplace_back([&, m] {
            results[m] = writeStorm(r.members[m], storm, seed + static_cast<unsigned>(m), m == 0 ? step : nullptr);
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (size_t m = 0; m < r.members.size(); ++m) {
        Member& member = r.members[m];
        SCOPED_TRACE("writer " + std::to_string(member.id));
        EXPECT_GT(results[m].written, storm.updates / 2);
        // A job once completed stays so: each check starts at the first job
        // not yet seen completed, as the predicate runs on every server event.
        size_t completed = 0;
        EXPECT_TRUE(r.slots.waitFor(
            [&] {
                const std::vector<int>& jobs = results[m].jobs;
                while (completed < jobs.size() && member.session().isCompleted(jobs[completed])) {
                    ++completed;
                }
                return completed == jobs.size() && member.session().UnconfirmedSlotBytes() == 0;
            },
            120000));
        EXPECT_EQ(member.session().UnconfirmedSlotBytes(), 0);
    }
    r.sync();
    // Nothing the discarded messages held is needed any more.
    for (auto& layer : r.room.layers) {
        layer->clearMessages();
    }
}

}  // namespace FSpace::Testing::SlotStorms
