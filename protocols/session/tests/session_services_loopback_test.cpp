// Reservations, server-stored settings, short messages and look-ups, host
// administration, agent users and the log-in over the real packager and
// transporters, against the loopback server and its services.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "LoopbackSessionComponents.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionServices.h"
#include "LoopbackSessionUsers.h"
#include "session_core_events.h"
#include "session_support.h"
#include "user_manager_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using KeyForm = LoopbackSessionServices::KeyForm;

const FGUID GuidA(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
const FGUID GuidB(0xaaaaaaaau, 0xbbbb, 0xcccc, 0xdddd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);
// The wire forms are written out by hand and not derived from FGUID, so the golden records also
// fix the lower case letters and the braces.
const char* const TextA = "{11111111-2222-3333-4444-555555555555}";
const char* const TextB = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
// A cleared GUID is still written, as zeros. Empty texts, in contrast, are left out of the records
// together with their element.
const char* const NoGuid = "{00000000-0000-0000-0000-000000000000}";
// Holds the identity that addClient gives every client with setIdentity(5, 6, 7). The two places
// have to change together, or every golden record with a base fails.
const char* const Base567 = "<base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>";

// One client: the test driver over the real packager, with its log book.
struct Client {
    FReference<FComSessionTestDriver> session;
    // Keeps the log book alive; the raw pointer beside it refers to the same object and only gives
    // access to the recording type's own functions.
    FRef<FLogBook> bookRef;
    RecordingLogBook* book = nullptr;
    // Bound to the session it was made from, so it has to go first. As the last member it is
    // destroyed before the session, and places that release the session by hand reset it
    // beforehand.
    std::unique_ptr<CoreEventLog> events;

    // Counts over the whole life of the client. Callers take the value before an action and then
    // wait for that value plus the number of messages they expect.
    size_t processed() const { return session->countOf("Hook:onMessageProcessed 0 true"); }
    bool waitProcessed(size_t count) const
    {
        return session->waitForCount("Hook:onMessageProcessed 0 true", count, 20000);
    }
};

// The loopback server with its services and one session layer per client.
class Bench {
public:
    // The server must be started before addClient asks for its port. The check is not fatal
    // because the fatal gtest assertions return from the function, which a constructor does not
    // allow.
    Bench()
    {
        EXPECT_TRUE(server.start());
    }
    // Tears down in dependency order: event logs, sessions, then the layers that refer to the
    // server. The server's violations are read last, so anything noted while the connections
    // closed is included.
    ~Bench()
    {
        for (Client& client : clients) {
            client.events.reset();
            client.session = nullptr;
        }
        layers.clear();
        EXPECT_TRUE(server.violations().empty());
    }

    // A connected client in state 40 with the identity 5, 6, 7 (and the
    // layer of its link, answering through the services).
    Client& addClient(S::StateType state = S::StateOnline)
    {
        FComSessionComponents components = loopbackComponents(server, shortTiming(600000));
        const Bytes key = server.signerPublicKey();
        FSessionSettings settings;
        Client client;
        client.session = new FComSessionTestDriver(nullptr, settings, sessionTransporter(server.port()),
                                                   TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                                   components);
        client.bookRef = FRef<FLogBook>(client.book = new RecordingLogBook());
        client.session->attachLogBook(client.bookRef);
        client.events = std::make_unique<CoreEventLog>(*client.session);
        // The layer is made for link number clients.size(), which is the index this client will
        // have. It must exist before the connection is opened, and clients have to be added one
        // after the other, so that link n belongs to clients[n].
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, clients.size()));
        layers.back()->useServices(&services);
        // Connected as a found server would be: offline after its capability
        // handshake, which the server sees first.
        client.session->updateState(S::StateConnecting);
        EXPECT_EQ(client.session->Packager()->connect(L"127.0.0.1"), 1);
        EXPECT_TRUE(client.session->waitForRecord("Call:onPackagerConnected", 20000));
        EXPECT_EQ(client.session->State(), S::StateOffline);
        // Waits for the capability handshake on the server's side. From here on the layer has
        // exactly one message that the test did not ask for, which received allows for.
        EXPECT_TRUE(layers.back()->waitForMessages(1));
        // Set only after the connection is up. The three numbers then appear as iSession,
        // iSessionKey and iClientId in the base of the requests that carry one.
        client.session->setIdentity(5, 6, 7);
        client.session->updateState(state);
        clients.push_back(std::move(client));
        return clients.back();
    }

    // The headers the server received from a client, in order.
    std::vector<std::string> received(size_t link, size_t count)
    {
        // One more than asked for, because the capability handshake is counted by the layer as
        // well. Some tests call this only for its wait, to be sure the server has handled a
        // request that gets no reply.
        EXPECT_TRUE(layers.at(link)->waitForMessages(1 + count));
        std::vector<std::string> out;
        for (const auto& m : layers.at(link)->messages()) {
            // With the handshake filtered out, the position in the result equals the position in
            // the order of sending, which the golden comparison relies on.
            if (m.root != "CapabilityHandshake") {
                out.push_back(m.header);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the server and the services outlive the layers
    // and clients that refer to them.
    LoopbackSessionServer server;
    LoopbackSessionServices services;
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    std::deque<Client> clients;  // references to clients stay valid
};

// Three fields are chosen to show what a request does not copy: strUsername is set but never sent,
// bHasBeenStarted is true but goes out as false, and strComments is empty and has no element.
S::ReservationType sampleReservation()
{
    S::ReservationType r;
    r.guidReservation = GuidA;
    r.strReservation = FGStr<wchar_t>(L"r1");
    r.strName = FGStr<wchar_t>(L"Weekly");
    r.strPassword = FGStr<wchar_t>(L"pw");
    r.dtBegin = FTime(2026, 12, 24, 10, 0, 0, 0);
    r.dtEnd = FTime(2026, 12, 24, 11, 0, 0, 0);
    r.bHasBeenStarted = true;
    r.guidUser = GuidB;
    r.strUsername = FGStr<wchar_t>(L"ann");
    return r;
}

// --- What the server receives ---------------------------------------------------------

TEST(ServicesLoopback, GoldenRecords)
{
    Bench bench;
    Client& c = bench.addClient();
    S& s = *c.session;
    // The same object serves the update and the delete. The update sends GuidB as the user, while
    // the delete sends a cleared user GUID and bDeleted true; all other elements are equal.
    S::ReservationType r = sampleReservation();
    const std::string times = "<dtBegin>2026-12-24T10:00:00</dtBegin><dtEnd>2026-12-24T11:00:00</dtEnd>";
    // The field send performs one request and returns whether it was accepted; xml is the exact
    // header the server must receive, with the order of elements included.
    struct Case {
        std::function<bool()> send;
        std::string xml;
    };
    // The table also shows which requests are bound to the session. Those about reservations,
    // settings and log information carry the base, while joining, messages, look-ups, agent users
    // and the log-in do not, nor do the setting calls with a leading 0.
    const Case cases[] = {
        {[&] { return s.requestReservations(true, false, FGUID()); },
         std::string("<GetReservations><bSendOldReservations>true</bSendOldReservations>"
                     "<bSendOtherUsersReservations>false</bSendOtherUsersReservations>"
                     "<guidSendOtherUsersReservations>") +
             NoGuid + "</guidSendOtherUsersReservations>" + Base567 + "</GetReservations>"},
        {[&] { return s.requestReservations(false, true, GuidB); },
         std::string("<GetReservations><bSendOldReservations>false</bSendOldReservations>"
                     "<bSendOtherUsersReservations>true</bSendOtherUsersReservations>"
                     "<guidSendOtherUsersReservations>") +
             TextB + "</guidSendOtherUsersReservations>" + Base567 + "</GetReservations>"},
        {[&] { return s.updateReservation(r); },
         std::string("<UpdateReservation>") + Base567 + "<reservation><guidReservation>" + TextA +
             "</guidReservation><strReservation>r1</strReservation><bDeleted>false</bDeleted><strName>Weekly"
             "</strName><strPassword>pw</strPassword>" +
             times + "<bHasBeenStarted>false</bHasBeenStarted><guidUser>" + TextB +
             "</guidUser></reservation></UpdateReservation>"},
        {[&] { return s.deleteReservation(r); },
         std::string("<UpdateReservation>") + Base567 + "<reservation><guidReservation>" + TextA +
             "</guidReservation><strReservation>r1</strReservation><bDeleted>true</bDeleted><strName>Weekly"
             "</strName><strPassword>pw</strPassword>" +
             times + "<bHasBeenStarted>false</bHasBeenStarted><guidUser>" + NoGuid +
             "</guidUser></reservation></UpdateReservation>"},
        {[&] { return s.joinReservation(GuidA); },
         std::string("<JoinReservation><guidReservation>") + TextA + "</guidReservation></JoinReservation>"},
        {[&] { return s.joinReservation(FGStr<wchar_t>(L"r1")); },
         std::string("<JoinReservation><guidReservation>") + NoGuid +
             "</guidReservation><strReservation>r1</strReservation></JoinReservation>"},
        {[&] {
             // loadSetting takes the unique_ptr by reference, so even a read without a delegate
             // needs a named variable.
             std::unique_ptr<S::SettingDelegate> none;
             return s.loadSetting(L"Color", none);
         },
         std::string("<SessionLoadSetting>") + Base567 + "<strKey>Color</strKey></SessionLoadSetting>"},
        {[&] {
             std::unique_ptr<S::SettingDelegate> none;
             // The overload with a leading number sends a different record: LoadSetting without a
             // base, where the plain call sends SessionLoadSetting with one.
             return s.loadSetting(0, L"Color", none);
         },
         "<LoadSetting><strKey>Color</strKey></LoadSetting>"},
        {[&] { return s.saveSetting(L"Color", L"red"); },
         std::string("<SessionSaveSetting>") + Base567 +
             "<strKey>Color</strKey><strSetting>red</strSetting></SessionSaveSetting>"},
        {[&] { return s.saveSetting(0, L"Size", L"12"); },
         "<SaveSetting><strKey>Size</strKey><strSetting>12</strSetting></SaveSetting>"},
        {[&] { return s.saveLogInformation(42, L"info"); },
         std::string("<SaveLogInformation>") + Base567 +
             "<idInfo>42</idInfo><strInfo>info</strInfo></SaveLogInformation>"},
        {[&] {
             // sendSessionMessage has no result to check, so the lambda reports true and the
             // received header alone decides the case.
             s.sendSessionMessage(777, 1, nullptr);
             return true;
         },
         "<SessionSendMessage><iTargetSessionId>777</iTargetSessionId><iMsgCode>1</iMsgCode></SessionSendMessage>"},
        {[&] {
             s.sendSessionMessage(777, 1, L"");
             // The empty text must give the same header as the null pointer in the case before:
             // strMsgText is left out in both.
             return true;
         },
         "<SessionSendMessage><iTargetSessionId>777</iTargetSessionId><iMsgCode>1</iMsgCode></SessionSendMessage>"},
        {[&] {
             // A negative target is not filtered by the client; it is written as it stands, and
             // the text element follows the code.
             s.sendSessionMessage(-3, 2, L"late");
             return true;
         },
         "<SessionSendMessage><iTargetSessionId>-3</iTargetSessionId><iMsgCode>2</iMsgCode><strMsgText>late"
         "</strMsgText></SessionSendMessage>"},
        {[&] {
             s.requestSessionIdFromConnectGUID(GuidA);
             return true;
         },
         std::string("<SessionConnectGUIDToID><guidConnect>") + TextA + "</guidConnect></SessionConnectGUIDToID>"},
        {[&] { return s.getMyAgentUsers(); }, "<GetMyAgentUsers><dummy>1</dummy></GetMyAgentUsers>"},
        {[&] {
             // All texts are given here, which fixes their order on the wire: the new password
             // comes last, after the token, although it is the third argument.
             return s.loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(L"pw"), FGStr<wchar_t>(L"new"),
                                FGStr<wchar_t>(L"dir"), FComLoginManager::UserManager);
         },
         "<LoginUser><strUsername>ann</strUsername><strPassword>pw</strPassword><strDirectoryID>dir"
         "</strDirectoryID><strToken>UserManager</strToken><strNewPassword>new</strNewPassword></LoginUser>"},
        {[&] {
             return s.loginUser(FGStr<wchar_t>(L"bob"), FGStr<wchar_t>(L"x"), FGStr<wchar_t>(), FGStr<wchar_t>(),
                                FComLoginManager::RemoteManager);
         },
         "<LoginUser><strUsername>bob</strUsername><strPassword>x</strPassword><strToken>RemoteManager</strToken>"
         "</LoginUser>"},
        {[&] {
             return s.loginUser(FGStr<wchar_t>(L"cy"), FGStr<wchar_t>(), FGStr<wchar_t>(L"n2"), FGStr<wchar_t>(),
                                FComLoginManager::Kalmo);
         },
         "<LoginUser><strUsername>cy</strUsername><strToken>Kalmo</strToken><strNewPassword>n2</strNewPassword>"
         "</LoginUser>"},
    };
    // All requests are sent before any is checked, so the comparison by index below also proves
    // that they arrive in the order of the calls.
    for (const Case& k : cases) {
        EXPECT_TRUE(k.send()) << k.xml;
    }
    const auto headers = bench.received(0, std::size(cases));
    ASSERT_EQ(headers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(headers[i], cases[i].xml);
    }
    // gtest evaluates the streamed part only when the check fails, that is, when there is a
    // violation. So front is not called on an empty list.
    EXPECT_TRUE(bench.layers[0]->violations().empty()) << bench.layers[0]->violations().front();
    // The send log masks every password the log-in carried.
    for (const auto& line : c.book->linesStarting("SessionManager", "Sending message: ")) {
        // Only the log-in lines are searched, because the reservation requests in the same log use
        // "pw" as the reservation's own password.
        if (line.at(2).find("<LoginUser>") != std::string::npos) {
            EXPECT_EQ(line.at(2).find("<strPassword>pw<"), std::string::npos);
            EXPECT_EQ(line.at(2).find(">new<"), std::string::npos);
        }
    }
}

// --- Reservations -------------------------------------------------------------------------

TEST(ServicesLoopback, ReservationsAgainstTheServer)
{
    Bench bench;
    Client& c = bench.addClient(S::StateOffline);
    S& s = *c.session;
    S::ReservationType r = sampleReservation();
    // Outside a session nothing is sent.
    EXPECT_FALSE(s.requestReservations(true, false, FGUID()));
    EXPECT_FALSE(s.updateReservation(r));
    EXPECT_FALSE(s.deleteReservation(r));
    // A join by text works outside a session: not there yet.
    ASSERT_TRUE(s.joinReservation(FGStr<wchar_t>(L"r1")));
    // The server knows no reservation yet, so its answer becomes the first event line,
    // "JoinInfoReceived 1 0" with an empty time.
    ASSERT_TRUE(c.events->waitForLines(1));
    // The list holds the join alone, which also proves that the three refused requests above left
    // nothing on the wire.
    EXPECT_EQ(bench.received(0, 1), std::vector<std::string>{std::string("<JoinReservation><guidReservation>") +
                                                             NoGuid + "</guidReservation><strReservation>r1"
                                                                      "</strReservation></JoinReservation>"});

    c.session->updateState(S::StateOnline);
    ASSERT_TRUE(s.updateReservation(r));
    S::ReservationType second = sampleReservation();
    second.guidReservation = GuidB;
    second.strReservation = FGStr<wchar_t>(L"r2");
    second.strName = FGStr<wchar_t>(L"Gone");
    ASSERT_TRUE(s.updateReservation(second));
    ASSERT_TRUE(s.deleteReservation(second));
    // Used only to wait: the join, two updates and one delete make four requests. The services may
    // be read only after the server has taken the last of them.
    bench.received(0, 4);
    const auto stored = bench.services.reservations();
    // A delete marks the entry and keeps it, so two entries remain. The second shows what
    // deleteReservation sent: the mark set and the user GUID cleared.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[0].record.bDeleted.Value());
    EXPECT_EQ(stored[0].record.guidUser.Value(), GuidB);
    EXPECT_TRUE(stored[1].record.bDeleted.Value());
    EXPECT_TRUE(stored[1].record.guidUser.Value().isCleared());

    // The server sends every entry, the deleted one marked: only one arrives.
    bench.services.setSendDeleted(true);
    const size_t before = c.processed();
    ASSERT_TRUE(s.requestReservations(true, false, FGUID()));
    // Both entries arrive and both count as processed. The deleted one raises no event, so the
    // event log grows by one line while this counter grows by two.
    ASSERT_TRUE(c.waitProcessed(before + 2));
    ASSERT_TRUE(c.events->waitForLines(2));
    EXPECT_EQ(c.events->lines().at(1), "ReservationReceived Weekly");
    EXPECT_EQ(narrowText(c.events->reservations.at(0).strPassword), "pw");

    // Joining by GUID and by text: not started, then started (once), missing.
    ASSERT_TRUE(s.joinReservation(GuidA));
    // The entry r1 was stored without a session number, so the answer has number 0 and the begin
    // of the reservation as the expected time.
    ASSERT_TRUE(c.events->waitForLines(3));
    // Shares its GUID with the deleted entry, so the joins that follow address it by its text r3
    // to be unambiguous.
    Structs::Reservation started;
    started.guidReservation = GuidB;
    started.strReservation = FGStr<wchar_t>(L"r3");
    bench.services.addReservation(started, 4711);
    ASSERT_TRUE(s.joinReservation(FGStr<wchar_t>(L"r3")));
    // This second answer with the number 4711 raises nothing. The request for the missing text is
    // sent last, so its line would be pushed to sixth place if the repeated answer had been
    // raised.
    ASSERT_TRUE(s.joinReservation(FGStr<wchar_t>(L"r3")));
    ASSERT_TRUE(s.joinReservation(FGStr<wchar_t>(L"nowhere")));
    ASSERT_TRUE(c.events->waitForLines(5));
    // The server writes an empty time; read back it is the reader's floor.
    const std::string none = FTime("0000-00-00T00:00:00").toCString().c_str();
    EXPECT_EQ(c.events->lines(),
              (std::vector<std::string>{"JoinInfoReceived 1 0 " + none, "ReservationReceived Weekly",
                                        "JoinInfoReceived 0 0 2026-12-24T10:00:00",
                                        "JoinInfoReceived 0 4711 " + none, "JoinInfoReceived 1 0 " + none}));
    // The flag was set by the answer with 4711 and is not taken back by the later answer for a
    // reservation that does not exist.
    EXPECT_TRUE(s.getOldJoin());
}

// --- Settings ------------------------------------------------------------------------------------

// Records its calls and its end into a shared list.
class SettingRecorder : public S::SettingDelegate {
public:
    // The log is shared with the test through a shared_ptr, since the session may delete a
    // recorder late, even while it is being torn down, and the destructor still writes a line.
    SettingRecorder(std::string tag, std::shared_ptr<std::vector<std::string>> log, bool unregisterOnCall = false)
        : m_tag(std::move(tag)), m_log(std::move(log)), m_unregister(unregisterOnCall)
    {
    }
    ~SettingRecorder() override { m_log->push_back("~" + m_tag); }
    int ParamCount() const override { return 3; }
    bool operator!() const override { return false; }
    void* Object() const override { return nullptr; }
    void operator()(S* session, const wchar_t* key, const wchar_t* value) const override
    {
        // A failed reply passes a null value, which is written as "(null)" to tell it from an
        // empty text.
        m_log->push_back(m_tag + " " + narrowText(key) + " " + (value ? narrowText(value) : "(null)"));
        if (m_unregister) {
            // The recorder removes itself while it is being called. The session has to put off the
            // deletion until this call returns, because the next line still reads members of this
            // object. The cast is needed since the call operator is const.
            session->unregisterSettingDelegateFor(m_name.c_str(), const_cast<SettingRecorder*>(this));
            m_log->push_back(m_tag + " after unregistering");
        }
    }
    // A clone writes its own line at its end, so a copy made inside the session would show up in
    // the compared log.
    SettingRecorder* clone() const override { return new SettingRecorder(m_tag, m_log, m_unregister); }
    // Compares by identity, so unregistering one recorder cannot remove another one with the same
    // tag.
    bool operator==(const S::SettingDelegate& other) const override { return &other == this; }
    // The name the read was registered under, set by Step::read. The callback cannot use its key
    // argument for this: a read of "ui.*" is called with the key "ui.x", under which nothing is
    // registered.
    std::wstring m_name;

private:
    std::string m_tag;
    std::shared_ptr<std::vector<std::string>> m_log;
    bool m_unregister;
};

TEST(ServicesLoopback, SettingReadsAgainstTheServer)
{
    using Log = std::shared_ptr<std::vector<std::string>>;
    // Gives each case the bench, its client and the shared log. It holds references, so it must
    // not be used after the clients of the bench have been cleared.
    struct Step {
        Bench& bench;
        Client& client;
        Log log;
        // Registers a read (tag empty: no delegate) and waits for its replies.
        void read(const wchar_t* name, const std::string& tag, size_t replies, bool self = false)
        {
            std::unique_ptr<S::SettingDelegate> delegate;
            if (!tag.empty()) {
                auto* recorder = new SettingRecorder(tag, log, self);
                recorder->m_name = name;
                delegate.reset(recorder);
            }
            // Both counts are taken before the request goes out; taken later, a quick reply could
            // already be included and the wait would run out.
            const size_t before = client.processed();
            const size_t sent = bench.layers.at(0)->messageCount();
            // A fatal assertion returns only from read itself. The case that called it goes on,
            // and the failure is still recorded.
            ASSERT_TRUE(client.session->loadSetting(name, delegate));
            // The server has taken it (or answered it) before the test goes on.
            ASSERT_TRUE(bench.layers.at(0)->waitForMessages(sent + 1));
            // With 0 replies this is already met. Then only the wait for the server's layer above
            // makes sure that pending reads are registered in the order of the calls.
            ASSERT_TRUE(client.waitProcessed(before + replies));
        }
    };
    // The entries of store are put into the server first, form sets how the server spells the key
    // in its answers, act does the reads, and expected is the full log, including the lines
    // recorders write when they are deleted.
    struct Case {
        const char* name;
        std::vector<std::pair<std::wstring, std::wstring>> store;
        KeyForm form;
        std::function<void(Step&)> act;
        std::vector<std::string> expected;
        bool anyOrder = false;  // the order of the lines after "--" is not the point
    };
    // Rules seen throughout: the key is passed to a delegate in lower case, so stored COLOR asked
    // for as Color gives "d1 color red". A read of an exact name is deleted after one reply,
    // successful or not, while a read ending in an asterisk stays and serves every reply whose key
    // starts with the text before it.
    const Case cases[] = {
        {"served in other letter case", {{L"COLOR", L"red"}}, KeyForm::AsStored,
         [](Step& t) { t.read(L"Color", "d1", 1); }, {"d1 color red", "~d1"}},
        {"two reads of one name", {{L"a", L"1"}}, KeyForm::AsStored,
         [](Step& t) {
             // With the answers switched off both reads remain pending, and the test decides when
             // a reply comes. The first must serve only the older read; the "--" line proves that
             // d2 was neither called nor deleted before the second.
             t.bench.services.setAnswerReads(false);
             t.read(L"a", "d1", 0);
             t.read(L"a", "d2", 0);
             Structs::SessionLoadSettingReply reply;
             reply.base.Value().bSuccess = true;
             reply.strKey = FGStr<wchar_t>(L"a");
             reply.strSetting = FGStr<wchar_t>(L"1");
             const size_t before = t.client.processed();
             t.bench.services.push(0, reply);
             ASSERT_TRUE(t.client.waitProcessed(before + 1));
             t.log->push_back("--");
             t.bench.services.push(0, reply);
             ASSERT_TRUE(t.client.waitProcessed(before + 2));
         },
         {"d1 a 1", "~d1", "--", "d2 a 1", "~d2"}},
        {"a wildcard stays and wins over a later exact read", {{L"ui.x", L"1"}, {L"UI.Y", L"2"}, {L"uix", L"3"}},
         KeyForm::AsStored,
         [](Step& t) {
             // The prefix is "ui.", so the keys ui.x and UI.Y match and uix, which has no dot,
             // does not; hence two replies. The later exact read gets its reply too, but the older
             // wildcard takes it, so "e" never appears.
             t.read(L"ui.*", "w", 2);
             t.read(L"ui.x", "e", 1);
         },
         {"w ui.x 1", "w ui.y 2", "w ui.x 1"}},
        {"a reply shorter than the prefix", {{L"ui.x", L"1"}}, KeyForm::PrefixOnly,
         [](Step& t) {
             // The wildcard has to be pending without being served. The reply with the two-letter
             // key "ui" is then compared with the three-letter prefix "ui.", and must neither
             // match nor read past the end of the key.
             t.bench.services.setAnswerReads(false);
             t.read(L"ui.*", "w", 0);
             t.bench.services.setAnswerReads(true);
             t.read(L"ui.", "", 1);  // answered with the key "ui"
         },
         {}},
        {"a single asterisk serves every key", {{L"a", L"1"}, {L"B", L"2"}}, KeyForm::AsStored,
         [](Step& t) { t.read(L"*", "s", 2); }, {"s a 1", "s b 2"}},
        {"an empty key serves nothing", {}, KeyForm::AsStored,
         [](Step& t) {
             // The reply to an empty name has an empty key. It counts as processed but reaches no
             // delegate, not even the one registered under the empty name; the second reply shows
             // that this does not change later.
             t.read(L"", "z", 1);
             t.read(L"", "", 1);
         },
         {}},
        {"a failed reply gives a null value", {}, KeyForm::AsStored,
         [](Step& t) { t.read(L"missing", "m", 1); }, {"m missing (null)", "~m"}},
        {"only ASCII letters fold", {{L"\u00e4pfel", L"x"}, {L"Color", L"red"}}, KeyForm::OtherCase,
         [](Step& t) {
             // Replies are matched without regard to case for A to Z only. The key that starts
             // with a non-ASCII letter comes back in the other case and finds no read, while Color
             // is still served as "color".
             t.read(L"\u00e4pfel", "n", 1);
             t.read(L"Color", "c", 1);
         },
         {"c color red", "~c"}},
        {"a null delegate unregisters exact names only", {}, KeyForm::AsStored,
         [](Step& t) {
             t.bench.services.setAnswerReads(false);
             t.read(L"Key", "d1", 0);
             t.read(L"Key", "", 0);
             t.read(L"key", "d3", 0);
             // Removing by name is stricter than matching a reply: it takes away both reads
             // registered as "Key", the one with d1 and the one without a delegate, but leaves
             // "key". The reply with the key KEY then reaches d3, since matching ignores the case.
             t.client.session->unregisterSettingDelegateFor(L"Key", nullptr);
             t.log->push_back("--");
             Structs::SessionLoadSettingReply reply;
             reply.base.Value().bSuccess = true;
             reply.strKey = FGStr<wchar_t>(L"KEY");
             reply.strSetting = FGStr<wchar_t>(L"v");
             const size_t before = t.client.processed();
             t.bench.services.push(0, reply);
             ASSERT_TRUE(t.client.waitProcessed(before + 1));
         },
         {"~d1", "--", "d3 key v", "~d3"}},
        {"a delegate unregistering itself ends after its call", {{L"ui.x", L"1"}}, KeyForm::AsStored,
         [](Step& t) { t.read(L"ui.*", "self", 1, true); }, {"self ui.x 1", "self after unregistering", "~self"}},
        {"the session's end deletes pending reads uncalled", {}, KeyForm::AsStored,
         [](Step& t) {
             t.bench.services.setAnswerReads(false);
             t.read(L"a", "p1", 0);
             t.read(L"b*", "p2", 0);
             t.log->push_back("--");
             // The event log is bound to the session and must go before it. Releasing the session
             // then has to delete both pending recorders without calling them, which the two lines
             // after "--" show.
             t.client.events.reset();
             t.client.session = nullptr;
         },
         {"--", "~p1", "~p2"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each case, because a wildcard read stays registered and
        // would take replies meant for the next case.
        Bench bench;
        for (const auto& [key, value] : c.store) {
            bench.services.storeSetting(key, value);
        }
        bench.services.setKeyForm(c.form);
        Client& client = bench.addClient();
        Step step{bench, client, std::make_shared<std::vector<std::string>>()};
        c.act(step);
        // The last case has released its session itself, so there is nothing left to send an echo
        // through.
        if (client.session) {
            // Anything late would have arrived with one more round trip.
            ASSERT_TRUE(client.session->sendEcho(99));
            ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived 99", 20000));
        }
        // The log is copied before the clients are cleared. Wildcards and unserved reads still
        // pending are deleted only then, and their closing lines are not part of what the cases
        // expect.
        std::vector<std::string> log = *step.log;
        if (c.anyOrder && log.size() > 1) {
            // Sorting starts at the second line, so the "--" at the front keeps its place and only
            // the closing lines behind it are put into a fixed order.
            std::sort(log.begin() + 1, log.end());
        }
        EXPECT_EQ(log, c.expected);
        bench.clients.clear();
    }
}

TEST(ServicesLoopback, SettingRepliesAreLoggedItemForItem)
{
    Bench bench;
    bench.services.storeSetting(L"Color", L"red");
    bench.services.setMissingError(17, L"no such key");
    Client& c = bench.addClient();
    // Never holds a delegate, so the same variable can be passed to both reads.
    std::unique_ptr<S::SettingDelegate> none;
    ASSERT_TRUE(c.session->loadSetting(L"Color", none));
    ASSERT_TRUE(c.session->loadSetting(L"Size", none));
    ASSERT_TRUE(c.session->saveSetting(L"Size", L"12"));
    ASSERT_TRUE(c.session->saveLogInformation(3, L"note"));
    // Four requests but three replies: saveLogInformation gets none, which is why its arrival is
    // waited for separately further down.
    ASSERT_TRUE(c.waitProcessed(3));
    using Line = std::vector<std::string>;
    // The log shows the key as the server sent it, "Color", whereas a delegate would be given it
    // in lower case.
    EXPECT_EQ(c.book->linesStarting("SessionManager", "<SessionLoadSettingReply> was successful: "),
              (std::vector<Line>{{"SessionManager", "<SessionLoadSettingReply> was successful: ", "Color", ": ",
                                  "red"}}));
    EXPECT_EQ(c.book->linesStarting("SessionManager", "<SessionLoadSettingReply> has failed"),
              (std::vector<Line>{{"SessionManager", "<SessionLoadSettingReply> has failed", "17", "no such key"}}));
    EXPECT_EQ(c.book->linesStarting("SessionManager", "<SessionSaveSettingReply> was successful"),
              (std::vector<Line>{{"SessionManager", "<SessionSaveSettingReply> was successful"}}));
    EXPECT_EQ(bench.services.settings().at(L"Size"), L"12");
    // Waits until the server has taken all four requests. Without this the log information, sent
    // last and not answered, might not be stored yet.
    bench.received(0, 4);
    EXPECT_EQ(bench.services.logInformation(), (std::vector<std::pair<int, std::wstring>>{{3, L"note"}}));

    // A failed write is only logged.
    Structs::SessionSaveSettingReply failed;
    // Only a code and a text are set. The success flag keeps its default, which makes this a
    // failed reply.
    failed.base.Value().iErrorCode = 9;
    failed.base.Value().strError = FGStr<wchar_t>(L"read only");
    bench.services.push(0, failed);
    // The fourth processed message of this client, after the three replies above.
    ASSERT_TRUE(c.waitProcessed(4));
    EXPECT_EQ(c.book->linesStarting("SessionManager", "<SessionSaveSettingReply> has failed"),
              (std::vector<Line>{{"SessionManager", "<SessionSaveSettingReply> has failed", "9", "read only"}}));
}

// --- Messages and look-ups ---------------------------------------------------------------------

TEST(ServicesLoopback, MessagesLookupsAndNotices)
{
    Bench bench;
    Client& a = bench.addClient();
    Client& b = bench.addClient();
    // Link 1 is the second client, so messages addressed to session 777 are passed on to b.
    bench.services.setMember(1, 777);
    a.session->sendSessionMessage(777, 1, L"remote access rejected");
    a.session->sendSessionMessage(777, 1, nullptr);
    // No client is registered for 778. The server drops the message, and the exact list of b
    // further down shows that it was not delivered to the wrong member.
    a.session->sendSessionMessage(778, 2, L"nobody");
    ASSERT_TRUE(b.events->waitForLines(2));
    bench.received(0, 3);

    bench.services.mapConnectGuid(GuidA, 12345);
    a.session->requestSessionIdFromConnectGUID(GuidA);
    // GuidB has no mapping, so the look-up fails and arrives as "1 0", in contrast to "0 12345"
    // for the known one.
    a.session->requestSessionIdFromConnectGUID(GuidB);
    ASSERT_TRUE(a.events->waitForLines(2));

    Structs::XMLRPCGrantAccessPending withPin;
    withPin.strAuthorizationPIN = FGStr<wchar_t>(L"4711");
    Structs::XMLRPCGrantAccessPending withoutPin;
    withoutPin.bNotAuthorized = true;
    bench.services.push(1, withPin);
    bench.services.push(1, withoutPin);
    Structs::ServiceConnectReply refused;
    refused.base.Value().iErrorCode = 23;
    refused.base.Value().strError = FGStr<wchar_t>(L"not allowed");
    Structs::ServiceConnectReply accepted;
    accepted.base.Value().bSuccess = true;
    // A code together with success is unusual but must be passed on unchanged, as the expected
    // line "ServiceConnectReplyReceived 1 5" shows.
    accepted.base.Value().iErrorCode = 5;
    bench.services.push(1, refused);
    bench.services.push(1, accepted);
    // Six lines in total: the two messages from a, the two notices and the two connect replies.
    ASSERT_TRUE(b.events->waitForLines(6));

    // The sender sees only the answers to its look-ups; its own messages do not come back to it.
    EXPECT_EQ(a.events->lines(),
              (std::vector<std::string>{"SessionIdForGUIDReceived 0 12345", "SessionIdForGUIDReceived 1 0"}));
    EXPECT_EQ(b.events->lines(),
              (std::vector<std::string>{"SessionMessageReceived 1 remote access rejected", "SessionMessageReceived 1 ",
                                        "GrantAccessPending 0 4711", "GrantAccessPending 1 ",
                                        "ServiceConnectReplyReceived 0 23", "ServiceConnectReplyReceived 1 5"}));
    // One entry for each notice, in order. The notice without a PIN must arrive without a buffer
    // and not with an empty text.
    EXPECT_EQ(b.events->pinBuffers, (std::vector<bool>{true, false}));
    // The received log shows the PIN's element empty.
    size_t pins = 0;
    for (const auto& line : b.book->linesStarting("SessionManager", "Processing received message: ")) {
        if (line.at(2).find("XMLRPCGrantAccessPending") != std::string::npos) {
            EXPECT_EQ(line.at(2).find("4711"), std::string::npos);
            // Only the notice that carried a PIN has the element at all. It is counted to prove
            // that the element was logged empty; checking only that 4711 is absent would also pass
            // if the line had not been written.
            pins += line.at(2).find("<strAuthorizationPIN></strAuthorizationPIN>") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(pins, 1u);
}

// --- Host administration and agent users ----------------------------------------------------------

TEST(ServicesLoopback, HostAdministrationPushes)
{
    Bench bench;
    // Offline on purpose: these pushes have to be handled without a running session.
    Client& c = bench.addClient(S::StateOffline);
    // Puts an error text into every reply, even the successful ones. None of the expected lines
    // contains it, so a handler that passed it on would fail the comparison.
    auto replyBase = [](Structs::ReplyBase& base, bool success, int code) {
        base.bSuccess = success;
        base.iErrorCode = code;
        base.strError = FGStr<wchar_t>(L"never passed on");
    };
    // The argument of push is the index of the link. The list lines is compared as a whole, so an
    // empty one means that the reply must raise no event.
    struct Case {
        std::function<void(size_t)> push;
        std::vector<std::string> lines;
    };
    LoopbackSessionServices& sv = bench.services;
    // A failed list or count reply raises its own event first and ServiceOperationFailed after it.
    // Failed replies to create, save, favourite and delete raise only the latter, and the
    // wake-on-LAN reply only its own. Each failure has its own code, 31 to 38, so a mix-up shows.
    const Case cases[] = {
        {[&](size_t l) {
             Structs::ServiceAdminGetServersReply r;
             replyBase(r.base.Value(), true, 0);
             r.strParam = FGStr<wchar_t>(L"p1");
             sv.push(l, r);
         },
         {"ServiceReceiveFinished 1 0 p1"}},
        {[&](size_t l) {
             Structs::ServiceAdminGetServersReply r;
             replyBase(r.base.Value(), false, 31);
             sv.push(l, r);
         },
         {"ServiceReceiveFinished 0 31 ", "ServiceOperationFailed 31 "}},
        {[&](size_t l) {
             Structs::ServiceAdminGetCountReply r;
             replyBase(r.base.Value(), false, 32);
             // The parameter appears in both events of a failed count reply. The failed list reply
             // before it sets none, so its two lines end in a space.
             r.strParam = FGStr<wchar_t>(L"p2");
             r.iNumTotal = 10;
             r.iNumOnline = 4;
             r.iNumInUse = 1;
             sv.push(l, r);
         },
         {"ServiceCountReceived 0 32 p2 10 4 1", "ServiceOperationFailed 32 p2"}},
        {[&](size_t l) {
             Structs::ServiceAdminGetCountReply r;
             replyBase(r.base.Value(), true, 0);
             r.iNumTotal = 2;
             sv.push(l, r);
         },
         {"ServiceCountReceived 1 0  2 0 0"}},
        {[&](size_t l) {
             Structs::ServiceAdminService r;
             r.strName = FGStr<wchar_t>(L"host-7");
             sv.push(l, r);
         },
         {"ServiceAdminServiceReceived host-7"}},
        {[&](size_t l) { sv.push(l, Structs::ServiceAdminFolder()); }, {"ServiceAdminFolderReceived "}},
        {[&](size_t l) {
             Structs::ServiceAdminCreateFolderReply r;
             // Creating and saving a folder share one event on success. Its second number is 1
             // after a create and 0 after a save.
             replyBase(r.base.Value(), true, 0);
             sv.push(l, r);
         },
         {"FolderCreateOrSaveReply 1 1"}},
        {[&](size_t l) {
             Structs::ServiceAdminCreateFolderReply r;
             replyBase(r.base.Value(), false, 33);
             sv.push(l, r);
         },
         {"ServiceOperationFailed 33 "}},
        {[&](size_t l) {
             Structs::ServiceAdminSaveFolderReply r;
             replyBase(r.base.Value(), true, 0);
             sv.push(l, r);
         },
         {"FolderCreateOrSaveReply 1 0"}},
        {[&](size_t l) {
             Structs::ServiceAdminSaveFolderReply r;
             replyBase(r.base.Value(), false, 34);
             sv.push(l, r);
         },
         {"ServiceOperationFailed 34 "}},
        {[&](size_t l) {
             Structs::ServiceAdminSaveServiceReply r;
             // A successful save of a service raises nothing, unlike the folder replies above; the
             // same holds for a successful delete further down.
             replyBase(r.base.Value(), true, 0);
             sv.push(l, r);
         },
         {}},
        {[&](size_t l) {
             Structs::ServiceAdminSaveServiceReply r;
             replyBase(r.base.Value(), false, 35);
             sv.push(l, r);
         },
         {"ServiceOperationFailed 35 "}},
        {[&](size_t l) {
             Structs::ServiceAdminAddOrDeleteFavoriteReply r;
             replyBase(r.base.Value(), false, 36);
             sv.push(l, r);
         },
         {"ServiceOperationFailed 36 "}},
        {[&](size_t l) {
             Structs::ServiceAdminDeleteServiceOrFolderReply r;
             replyBase(r.base.Value(), false, 37);
             sv.push(l, r);
         },
         {"ServiceOperationFailed 37 "}},
        {[&](size_t l) {
             Structs::ServiceAdminDeleteServiceOrFolderReply r;
             replyBase(r.base.Value(), true, 0);
             sv.push(l, r);
         },
         {}},
        {[&](size_t l) {
             Structs::ServiceAdminPerformWOLReply r;
             replyBase(r.base.Value(), false, 38);
             sv.push(l, r);
         },
         {"ServicePerformWOLReplyReceived 0 38"}},
        // A user record is taken as a notice, which no one here listens to.
        {[&](size_t l) { sv.push(l, Structs::User()); }, {}},
    };
    for (const Case& k : cases) {
        c.events->clear();
        const size_t handled = c.processed();
        // Adds the messages that were not handled, so the waits below also end for a reply nobody
        // took. Such a reply is then reported by the check after the loop instead of by a timeout.
        const size_t all = c.session->countOf("Hook:onMessageProcessed 0 false") + handled;
        k.push(0);
        ASSERT_TRUE(c.session->waitForCount("Hook:onMessageReceived 0", all + 1, 20000));
        // The attempt to send comes last in the handling of a message, so the events of this push
        // have been raised once it is recorded, and an empty list can be trusted to stay empty.
        ASSERT_TRUE(c.session->waitForCount("Hook:try2senddata", all + 1, 20000));
        EXPECT_EQ(c.events->lines(), k.lines);
    }
    EXPECT_EQ(c.session->countOf("Hook:onMessageProcessed 0 false"), 0u);

    // The wake-on-LAN reply without subscribers is consumed as handled.
    c.events.reset();
    const size_t before = c.processed();
    Structs::ServiceAdminPerformWOLReply wol;
    wol.base.Value().bSuccess = true;
    sv.push(0, wol);
    ASSERT_TRUE(c.waitProcessed(before + 1));
}

TEST(ServicesLoopback, AgentUsersFromTheServer)
{
    Bench bench;
    // Three users with different gaps: bob has no display name and cy a cleared GUID. The empty
    // display name must reach the client as a null buffer.
    bench.services.addAgentUser(GuidA, L"ann", L"Ann A");
    bench.services.addAgentUser(GuidB, L"bob", L"");
    bench.services.addAgentUser(FGUID(), L"cy", L"Cy C");
    Client& c = bench.addClient(S::StateOffline);
    size_t expected = 0;
    // The server holds three users but announces 2, 5 and 0. The client shows two, then all three,
    // then none, and every reply raises one event, which is why the expected count goes up by one
    // each time.
    for (int announced : {2, 5, 0}) {
        bench.services.setAnnouncedUsers(announced);
        ASSERT_TRUE(c.session->getMyAgentUsers());
        ASSERT_TRUE(c.events->waitForLines(++expected));
    }
    EXPECT_EQ(c.events->lines(),
              (std::vector<std::string>{"MyAgentUsersReceived ann/Ann A bob/", "MyAgentUsersReceived ann/Ann A bob/ cy/Cy C",
                                        "MyAgentUsersReceived"}));
    // The first reply is checked after the other two have arrived, so the stored list must be a
    // copy that later replies leave unchanged.
    const FList<S::ShortUserInfo>& two = c.events->agentUsers.at(0);
    EXPECT_EQ(two[0].guidUser, GuidA);
    EXPECT_EQ(two[1].guidUser, GuidB);
    EXPECT_EQ(two[1].strRealname.str(), nullptr);
}

// --- Log-in ---------------------------------------------------------------------------------------------

TEST(ServicesLoopback, LoginAcceptedThenRefused)
{
    Bench bench;
    LoopbackSessionServices::LoginAccount account;
    account.password = L"pw";
    account.role.strRolename = FGStr<wchar_t>(L"admin");
    account.role.bAllowUseUsermanager = true;
    account.displayName = L"Ann A";
    account.guidUser = GuidA;
    account.restricted = true;
    bench.services.addAccount(L"ann", account);
    // Every refusal from the server now carries the error code 7 and the sub error 3, which the
    // second attempt is checked against.
    bench.services.setLoginRefusal(7, 3);
    Client& c = bench.addClient(S::StateOffline);
    ASSERT_TRUE(c.session->loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(L"pw"), FGStr<wchar_t>(),
                                     FGStr<wchar_t>(), FComLoginManager::RemoteManager));
    // The first reply is awaited before the second attempt starts, so the refusal meets a client
    // that is already logged in.
    ASSERT_TRUE(c.events->waitForLines(1));
    // A different context from the first attempt, so the token in the refusal shows that the
    // server answered this request and not the earlier one.
    ASSERT_TRUE(c.session->loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(L"wrong"), FGStr<wchar_t>(),
                                     FGStr<wchar_t>(), FComLoginManager::UserManager));
    ASSERT_TRUE(c.events->waitForLines(2));
    EXPECT_EQ(c.events->lines(), (std::vector<std::string>{"UserLoginReply 1 0", "UserLoginReply 0 7"}));
    const S::UserLoginReplyArg& ok = c.events->logins.at(0);
    EXPECT_EQ(narrowText(ok.role.strRolename.Value()), "admin");
    EXPECT_TRUE(ok.role.bAllowUseUsermanager.Value());
    EXPECT_EQ(narrowText(ok.strDisplayname), "Ann A");
    EXPECT_EQ(ok.context, FComLoginManager::RemoteManager);
    EXPECT_EQ(ok.guidUser, GuidA);
    EXPECT_TRUE(ok.bRestrictedAccess);
    const S::UserLoginReplyArg& no = c.events->logins.at(1);
    EXPECT_EQ(no.iSubError, 3);
    EXPECT_EQ(no.context, FComLoginManager::UserManager);
    // The refusal must leave the earlier log-in and its role admin in place.
    EXPECT_TRUE(c.session->isLoggedIn());
    Structs::Role role;
    ASSERT_TRUE(c.session->getLoginRole(role));
    EXPECT_EQ(narrowText(role.strRolename.Value()), "admin");
    EXPECT_EQ(bench.services.loginViolations(), std::vector<std::string>());
}

// Every context's token, and empty members left out whole.
TEST(ServicesLoopback, LoginRequestsAsTheServerReadsThem)
{
    Bench bench;
    Client& c = bench.addClient(S::StateOffline);
    // Context 7 lies outside the enumeration. The request is still sent, with the token "Invalid
    // Context", and the empty password has no element.
    ASSERT_TRUE(c.session->loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(), FGStr<wchar_t>(), FGStr<wchar_t>(),
                                     static_cast<FComLoginManager::LoginContext>(7)));
    ASSERT_TRUE(c.session->loginUser(FGStr<wchar_t>(), FGStr<wchar_t>(L"pw"), FGStr<wchar_t>(L"new"),
                                     FGStr<wchar_t>(L"dir"), FComLoginManager::Kalmo));
    // No account exists, so both attempts are refused, but each one gets a reply, and that reply
    // is what is waited for here.
    ASSERT_TRUE(c.events->waitForLines(2));
    const std::vector<std::string> got = bench.received(0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "<LoginUser><strUsername>ann</strUsername><strToken>Invalid Context</strToken></LoginUser>");
    EXPECT_EQ(got[1], "<LoginUser><strPassword>pw</strPassword><strDirectoryID>dir</strDirectoryID><strToken>Kalmo"
                      "</strToken><strNewPassword>new</strNewPassword></LoginUser>");
    EXPECT_EQ(bench.services.loginViolations(), std::vector<std::string>());
}

namespace {

using Users = LoopbackSessionUsers;

// 3 users (the second with a password), 2 groups (the first with 3 root
// nodes and both times), 2 roles, 2 folders.
Users::Database sampleDatabase()
{
    Users::Database db;
    // Each kind has its own range of GUID numbers: users from 1, groups from 11, roles from 21,
    // folders from 31, root nodes from 41. An object stored under the wrong kind or with a foreign
    // GUID is therefore easy to spot.
    for (unsigned int i = 1; i <= 3; ++i) {
        // The reference is used only within this pass of the loop; the next emplace_back may move
        // the elements and make it invalid.
        Structs::User& u = db.users.emplace_back();
        u.guidUser.Value() = numberedGuid(i);
        u.strUsername.Value() = FGStr<wchar_t>((L"user" + std::to_wstring(i)).c_str());
        u.strRealname.Value() = FGStr<wchar_t>((L"User " + std::to_wstring(i)).c_str());
    }
    // A text that occurs nowhere else, so that a search through the complete client log cannot
    // match by accident.
    db.users[1].strPassword.Value() = L"pw-marker-5521";
    for (unsigned int i = 11; i <= 12; ++i) {
        Structs::Group& g = db.groups.emplace_back();
        g.guidGroup.Value() = numberedGuid(i);
        g.strGroupname.Value() = FGStr<wchar_t>((L"group" + std::to_wstring(i)).c_str());
    }
    db.groups[0].strStartTimeUTC.Value() = L"09:00";
    db.groups[0].strEndTimeUTC.Value() = L"17:30";
    for (unsigned int n : {41u, 42u, 43u}) {
        Structs::RootnodeEntry entry;
        entry.guidRootnode.Value() = numberedGuid(n);
        db.groups[0].listRootnodes.ArrayAdd(
            FValue<Structs::RootnodeEntry, FTypeIdOf<Structs::RootnodeEntry>::value>("RootnodeEntry", entry));
    }
    for (unsigned int i = 21; i <= 22; ++i) {
        Structs::Role& r = db.roles.emplace_back();
        r.guidRole.Value() = numberedGuid(i);
        r.strRolename.Value() = FGStr<wchar_t>((L"role" + std::to_wstring(i)).c_str());
        // Gives role 21 the value -1 and role 22 the value 0. The client must treat -1 as no limit
        // set and 0 as a limit that is set, so the flag cannot simply be a test for a positive
        // number.
        r.iMaxParallelSessions.Value() = static_cast<int>(i) - 22;
    }
    for (unsigned int i = 31; i <= 32; ++i) {
        Structs::ReFolder& f = db.folders.emplace_back();
        f.guidFolder.Value() = numberedGuid(i);
        f.strFoldername.Value() = FGStr<wchar_t>((L"folder" + std::to_wstring(i)).c_str());
    }
    return db;
}

// A client with a user manager and a listener of it.
struct ManagedClient {
    // Refers to a client owned by the bench, while the manager takes a session reference of its
    // own. It must therefore be declared after the bench, so that this reference is gone before
    // the bench takes its clients down.
    explicit ManagedClient(Bench& bench) : client(bench.addClient()) {}
    Client& client;
    FUserManager manager{FReference<FComSession>(client.session.get())};
    // Declared after the manager it listens to, so it is created later and destroyed earlier.
    UserManagerListener listener{manager, *client.session};
    const FUserManagerDataLayer& data() const { return *manager.DataLayer(); }
    bool waitLines(size_t count) { return listener.lines.waitCount(count); }
};

// The order is users, groups, roles, folders, and the expected lists in the tests below follow it.
std::vector<long> counts(const FUserManagerDataLayer& data)
{
    return {data.Users().getCount(), data.Groups().getCount(), data.Roles().getCount(), data.Folders().getCount()};
}

}  // namespace

TEST(ServicesLoopback, UserDatabaseInChunksThenNoticesAndThePolicy)
{
    Bench bench;
    ManagedClient m(bench);
    // Streamed without a request from the client; the manager takes the transfer as it comes. The
    // listener writes one line for it, when the closing reply arrives.
    Users::stream(bench.services, 0, sampleDatabase(), Users::Switches());
    ASSERT_TRUE(m.waitLines(1));
    // The value after a transfer that ended well. The failed end in the switches test leaves 0.
    EXPECT_EQ(m.manager.TransferState(), 2);
    EXPECT_EQ(idsAndNames(m.data().Users()), (std::vector<std::string>{"1:User 1", "2:User 2", "3:User 3"}));
    // Ids are given by the client, starting at 1 for every kind, and do not follow the GUID
    // numbers: group11 becomes 1.
    EXPECT_EQ(idsAndNames(m.data().Groups()), (std::vector<std::string>{"1:group11", "2:group12"}));
    EXPECT_EQ(idsAndNames(m.data().Roles()), (std::vector<std::string>{"1:role21", "2:role22"}));
    EXPECT_EQ(idsAndNames(m.data().Folders()), (std::vector<std::string>{"1:folder31", "2:folder32"}));
    const FUserManagerDataLayer::FGroup& group = m.data().Groups()[0];
    ASSERT_EQ(group.iRootnodeCount, 3);
    EXPECT_EQ(group.guidRootnodes[2], numberedGuid(43));
    EXPECT_EQ(group.dtStart.Hour(), 9);
    EXPECT_EQ(group.dtEnd.Minute(), 30);
    EXPECT_FALSE(m.data().Roles()[0].bMaxParallelSessionsSet);
    EXPECT_TRUE(m.data().Roles()[1].bMaxParallelSessionsSet);

    // A second transfer appends copies with new ids.
    Users::stream(bench.services, 0, sampleDatabase(), Users::Switches());
    ASSERT_TRUE(m.waitLines(2));
    // Objects are not merged by their GUID. The second transfer brings the same ones again, so 3,
    // 2, 2, 2 becomes 6, 4, 4, 4.
    EXPECT_EQ(counts(m.data()), (std::vector<long>{6, 4, 4, 4}));
    EXPECT_EQ(idsAndNames(m.data().Users())[3], "4:User 1");

    // Records pushed on their own, and the policy.
    const Users::Database db = sampleDatabase();
    // Outside a transfer a single record is reported as a saved object, with one count pair per
    // kind: a user gives "SaveUser 1/1 0/0 0/0 0/0".
    bench.services.push(0, db.users[0]);
    bench.services.push(0, db.groups[0]);
    bench.services.push(0, db.roles[0]);
    Structs::UserManagerSettings policy;
    policy.bUseComplexPW = true;
    policy.iMinPWLen = 4;
    FUserInfoMsg message;
    // Asked before the policy is pushed, so "abc" still passes. The same password is refused once
    // the policy has arrived.
    EXPECT_TRUE(m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"abc"), message));
    bench.services.push(0, policy);
    // Two transfers, three single records and the policy make six lines. The policy is pushed
    // last, so it is in force after this wait.
    ASSERT_TRUE(m.waitLines(6));
    EXPECT_EQ(m.listener.lines.items(),
              (std::vector<std::string>{"GetUsersReply 1 0", "GetUsersReply 1 0", "SaveUser 1/1 0/0 0/0 0/0",
                                        "SaveGroup 0/0 1/1 0/0 0/0", "SaveRole 0/0 0/0 1/1 0/0",
                                        "UMSettingsReceived 0 0"}));
    // Three characters against a minimum of 4, so the length rule answers and names the 4. With
    // "abcd" the length is just enough, and the next rule, the missing capital letter, answers.
    EXPECT_FALSE(m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"abc"), message));
    EXPECT_EQ(narrowText(message.strMessage), "UM_USER_PASSWORDTOSHORT");
    EXPECT_EQ(narrowText(message.strValue), "4");
    EXPECT_FALSE(m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"abcd"), message));
    EXPECT_EQ(narrowText(message.strMessage), "UM_ERROR_PW_CAPITAL");
    // The user's password stays out of the client's log.
    EXPECT_EQ(narrowText(m.data().Users()[1].strPassword), "pw-marker-5521");
    for (const auto& line : m.client.book->lines()) {
        for (const auto& item : line) {
            EXPECT_EQ(item.find("pw-marker-5521"), std::string::npos) << item;
        }
    }
}

TEST(ServicesLoopback, UserDatabaseSwitches)
{
    struct Case {
        const char* name;
        Users::Switches switches;
        std::vector<long> counts;
        int state;
    };
    // Starts from the default switches and applies one change, so every case differs from a normal
    // transfer in the named point alone.
    auto with = [](auto change) {
        Users::Switches s;
        change(s);
        return s;
    };
    // The normal result is 3, 2, 2, 2. With 1-based counts each kind loses its last item, which
    // gives 2, 1, 1, 1; repeated chunks of an exhausted kind add nothing; objects with a cleared
    // GUID are all dropped, yet the transfer still ends with state 2.
    const std::vector<Case> cases = {
        // The last item of each kind comes with sent = total and is dropped.
        {"1-based counts", with([](Users::Switches& s) { s.oneBased = true; }), {2, 1, 1, 1}, 2},
        {"exhausted kinds repeat", with([](Users::Switches& s) { s.repeatExhausted = true; }), {3, 2, 2, 2}, 2},
        {"cleared GUIDs", with([](Users::Switches& s) { s.clearGuids = true; }), {0, 0, 0, 0}, 2},
        {"unreadable times", with([](Users::Switches& s) { s.unreadableTimes = true; }), {3, 2, 2, 2}, 2},
        {"5,000 root nodes", with([](Users::Switches& s) { s.extraRootnodes = 5000; }), {3, 2, 2, 2}, 2},
        {"a failed end", with([](Users::Switches& s) {
             // Only the closing reply reports the failure. The objects that came before it are
             // kept, and the transfer state is 0 instead of 2.
             s.success = false;
             s.errorCode = 12;
         }),
         {3, 2, 2, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        ManagedClient m(bench);
        Users::stream(bench.services, 0, sampleDatabase(), c.switches);
        ASSERT_TRUE(m.waitLines(1));
        EXPECT_EQ(counts(m.data()), c.counts);
        EXPECT_EQ(m.manager.TransferState(), c.state);
        if (c.switches.unreadableTimes) {
            // A time that cannot be read costs only that field: the group is still stored, with
            // both times cleared.
            EXPECT_TRUE(m.data().Groups()[0].dtStart.isCleared());
            EXPECT_TRUE(m.data().Groups()[0].dtEnd.isCleared());
        }
        if (c.switches.extraRootnodes > 0) {
            // The group's own 3 root nodes and 5000 extra ones, with none cut off. The first is
            // still number 41, so the extra ones do not displace it.
            EXPECT_EQ(m.data().Groups()[0].iRootnodeCount, 5003);
            EXPECT_EQ(m.data().Groups()[0].guidRootnodes[0], numberedGuid(41));
        }
    }
}

TEST(ServicesLoopback, AUserDatabaseFloodStopsAtTheBound)
{
    // The bound is set by a free function and not on one manager, so it outlives this test's
    // objects. It is set before the manager is made, and set again only after the inner block has
    // destroyed it.
    FComSetUserManagerMaxObjects(50);
    {
        Bench bench;
        ManagedClient m(bench);
        Users::stream(bench.services, 0, Users::manyUsers(400), Users::Switches());
        ASSERT_TRUE(m.waitLines(1));
        // The server streams 400 users; the first 50 fill the bound and 350 are dropped. The
        // transfer still runs to its end, which is what produced the line waited for above.
        EXPECT_EQ(m.data().Users().getCount(), 50);
        // The dropping is logged once per transfer for this kind, not once for each of the 350
        // objects, so a flood cannot fill the log as well.
        EXPECT_EQ(m.client.book->linesStarting("UserManager", "Objects past the bound of one kind are dropped for "
                                                              "the rest of this transfer:")
                      .size(),
                  1u);
    }
    FComSetUserManagerMaxObjects(0);
}

}  // namespace
