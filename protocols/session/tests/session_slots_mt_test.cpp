// Slots under threads: eight writers, the receiving thread applying updates,
// clears and replies, and a service writing a binary slot from its
// ready-to-send hook, so that the drain runs on the ready-to-send thread too.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;
using Slot = TFComSessionSlot<FComSessionSlotKey>;

// Gives the text of the last matching element, or an empty string when none matches. The pattern
// takes no nested tags and undoes no XML escapes, and name goes into the regex as it is, so it
// must hold no regex characters.
std::string member(const std::string& xml, const std::string& name)
{
    const std::regex element("<" + name + ">([^<]*)</" + name + ">");
    std::string text;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element); it != std::sregex_iterator(); ++it) {
        text = (*it)[1].str();
    }
    return text;
}

// Widens one char at a time, which is right for ASCII only; the keys passed in here are all ASCII.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

TEST(SlotThreads, WritersTheReceiverAndTheReadyToSendThread)
{
    // Declared first: the session's threads may call the service until the
    // session is gone.
    Journal journal;
    ScriptedSession s = joinedSession(1000000, 2);

    FReference<ChannelService> service(new ChannelService("a", 1, 3, 6, journal));
    // Atomic because the hook counts on another thread while the test thread polls it.
    std::atomic<int> readyWrites{0};
    service->onReady = [&] {
        const int n = readyWrites.fetch_add(1);
        // Calls 0 to 199 write and later ones only count, so the hook adds at most 200 writes.
        if (n < 200) {
            Slot slot(FComSessionSlotKey(L"hook", 1));
            slot = TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(&n), sizeof n);
            service->setSlot(slot, 6, nullptr);
        }
    };
    service->start();
    s.session->attachService(service);

    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        // Index of the first frame not yet looked at. sentFrames gives the whole list, so without
        // it a frame's bytes would be confirmed again on each round.
        size_t seen = 0;
        int round = 0;
        while (!stop.load()) {
            // The result is ignored: with nothing new sent, the round still delivers its own
            // records and gets back to the stop check.
            s.packager->waitForSent(seen + 1, 20);
            long confirmed = 0;
            const std::vector<FComScriptedPackager::SentFrame> frames = s.packager->sentFrames();
            for (; seen < frames.size(); ++seen) {
                std::string header, content;
                if (decodeFrame(frames[seen].bytes, header, content) &&
                    header.find("<SessionUpdateSlot>") != std::string::npos) {
                    // One reply confirms all the updates found in this pass: two 4-byte contents
                    // give a single reply for 8.
                    confirmed += static_cast<long>(content.size());
                }
            }
            if (confirmed > 0) {
                s.packager->deliver(makeFrame("<SessionUpdateSlotReply><base><bSuccess>true</bSuccess></base>"
                                              "<iSlotRecvSize>" +
                                              std::to_string(confirmed) + "</iSlotRecvSize></SessionUpdateSlotReply>"));
            }
            // Seven keys are used in turn, so values get overwritten: round 9 writes 9 to r2.
            const std::string n = std::to_string(round % 7);
            s.packager->deliver(makeFrame("<SessionSlotData><iClientId>9</iClientId><sKey>r" + n +
                                          "</sKey><dataType>4</dataType><iIntValue>" + std::to_string(round) +
                                          "</iIntValue></SessionSlotData>"));
            s.packager->deliver(makeFrame("<SessionSlotData><iClientId>9</iClientId><sKey>pic" + n +
                                              "</sKey><dataType>32</dataType></SessionSlotData>",
                                          std::string(64, static_cast<char>('a' + round % 26))));
            // Turns the int just stored under r0 to r6 into a bool, so those slots keep changing
            // type under the readers.
            s.packager->deliver(makeFrame("<SessionSlotData><iClientId>9</iClientId><sKey>r*</sKey><dataType>2"
                                          "</dataType><bBoolValue>true</bBoolValue></SessionSlotData>"));
            s.packager->deliver(makeFrame("<SessionSlotData><iClientId>9</iClientId><sKey>map:9:1:" + n +
                                          ":state</sKey><dataType>2</dataType></SessionSlotData>"));
            // Clears the picture delivered a moment ago. As 5 and 7 share no factor, 35 rounds
            // clear every pic key once, in the order 0, 5, 3, 1, 6, 4, 2.
            if (round % 5 == 0) {
                s.packager->deliver(makeFrame("<SessionClearSlotNotification><iClientId>9</iClientId><sKey>pic" + n +
                                              "</sKey></SessionClearSlotNotification>"));
            }
            s.packager->waitIdle();
            ++round;
        }
    });

    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the thread runs; the rest is captured by
        // reference and outlives the join below.
        writers.emplace_back([&, t] {
            const std::wstring own = L"t" + std::to_wstring(t);
            for (int i = 1; i <= 150; ++i) {
                EXPECT_TRUE(s.session->setSlotData(FComSessionSlotKey((own + L":i").c_str(), 1), i));
                Slot bytes(FComSessionSlotKey((own + L":b").c_str(), 1));
                bytes = TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(&i), sizeof i);
                s.session->setSlotData(bytes, static_cast<unsigned>(t % 3), nullptr);
                // Writers with an even and an odd t store opposite values at the same i, so the
                // one key is contended with changing data.
                s.session->setSlotData(FComSessionSlotKey(L"shared", 1), (i + t) % 2 == 0);
                // Every writer's "x" slot, changed by every writer's wildcard.
                s.session->setSlotData(FComSessionSlotKey((L"x" + std::to_wstring(t)).c_str(), 1), 0);
                if (i % 10 == 0) {
                    s.session->setSlotData(FComSessionSlotKey(L"x*", 1), -i);
                }
                // Happens at i = 25, 50 and so on to 150. The set follows the clear, so the slot
                // ends up present and true.
                if (i % 25 == 0) {
                    s.session->clearSlotData(FComSessionSlotKey((own + L":gone").c_str(), 1));
                    s.session->setSlotData(FComSessionSlotKey((own + L":gone").c_str(), 1), true);
                }
                // Exact even with seven other writers running: no other thread writes this key,
                // and x* does not match a name that begins with t.
                EXPECT_EQ(s.session->getSlotData(FComSessionSlotKey((own + L":i").c_str(), 1), 0), i);
                // The results of these reads are dropped; they run to cross the receiver's updates
                // and clears.
                s.session->getSlots(L"r", 9, -1);
                s.session->getPropertyNames();
                Slot picture(FComSessionSlotKey(L"pic0", 9));
                s.session->findSlotData(picture.Key(), picture);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // The ready-to-send thread writes too before the receiver stops.
    EXPECT_TRUE(s.packager->waitForSent(1, 20000));
    // The receiver is still confirming bytes here, so sending can go on until the hook has run ten
    // times. The try count keeps a stalled session from hanging the test.
    for (int tries = 0; tries < 2000 && readyWrites.load() < 10; ++tries) {
        s.packager->waitForSent(s.packager->sentFrames().size() + 1, 10);
    }
    stop = true;
    receiver.join();
    s.session->detachAllServices();

    // Everything still queued goes once every sent byte is confirmed.
    s.session->addUnconfirmedSlotBytes(-s.session->UnconfirmedSlotBytes());
    s.session->try2senddata();
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
    EXPECT_GE(readyWrites.load(), 10);

    // The table and the newest value on the wire agree for every own key.
    std::map<std::string, std::string> lastBytes;
    // Frames are walked in sending order, so a later one overwrites an earlier one and the map
    // ends with the newest content of each key.
    for (const auto& frame : s.packager->sentFrames()) {
        std::string header, content;
        if (decodeFrame(frame.bytes, header, content) && header.find("<SessionUpdateSlot>") != std::string::npos &&
            member(header, "dataType") == "32") {
            lastBytes[member(header, "sKey")] = content;
        }
    }
    for (int t = 0; t < 8; ++t) {
        const std::string own = "t" + std::to_string(t);
        EXPECT_EQ(s.session->getSlotData(FComSessionSlotKey(wide(own + ":i").c_str(), 1), 0), 150);
        const int last = 150;
        // Indexing yields an empty string for a key that was never sent, so a lost write fails the
        // comparison.
        EXPECT_EQ(lastBytes[own + ":b"], std::string(reinterpret_cast<const char*>(&last), sizeof last)) << own;
        const TFBinary<unsigned char> stored =
            s.session->getSlotData(FComSessionSlotKey(wide(own + ":b").c_str(), 1), TFBinary<unsigned char>());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.Data()), static_cast<size_t>(stored.Size())),
                  lastBytes[own + ":b"]);
        // The default is false, so a missing slot fails as well.
        EXPECT_TRUE(s.session->getSlotData(FComSessionSlotKey(wide(own + ":gone").c_str(), 1), false));
    }
    // The receiver's wildcard and values landed on client 9 only.
    for (const FComSessionSlotKey& key : s.session->getSlots(L"r", 9, -1)) {
        Slot slot(key);
        ASSERT_TRUE(s.session->findSlotData(key, slot));
        EXPECT_TRUE(slot.Type() == Slot::TypeBool || slot.Type() == Slot::TypeInt);
    }
    EXPECT_EQ(s.session->getSlots(L"r", 1, -1).getCount(), 0);
    // Exactly x0 to x7: the wildcard x* changed slots but left none under its own name.
    EXPECT_EQ(s.session->getSlots(L"x", 1, -1).getCount(), 8);
}

}  // namespace
