// Remote tools against a scripted session: the texts on the wire, the
// recognition of each command, the answers and their references, the
// elevation outcomes and the safety rules around credentials.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PeerProcess.h"
#include "fast_support.h"
#include "remote_tools_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Hands the session one command as if sender had sent it. The announced length must cover the
// 16-byte header as well as the text: "<Reboot />" has 10 characters, so iDataLen is 26. Mind the
// argument order, number before reference.
void deliver(ScriptedSession& s, int sender, int number, int reference, const std::string& text)
{
    receive(s, "<SessionData><iSourceClientId>" + std::to_string(sender) + "</iSourceClientId><iChannelId>159" +
                   "</iChannelId><iDataLen>" + std::to_string(16 + text.size()) + "</iDataLen></SessionData>",
            commandRecord(number, 0, reference, text));
}

// A joined session with one RemoteTools attached. The destructor body detaches the services while
// both members still exist; after that tools goes before s, because members are destroyed in
// reverse order of declaration.
struct Attached {
    ScriptedSession s = joinedSession(65536);
    RemoteTools tools;
    Attached() { tools.Session(FReference<FComSession>(s.session.get())); }
    ~Attached() { s.session->detachAllServices(); }
};

// The root tag and each child as tag=text, through Python's own XML reader.
std::string readByPython(const std::string& xml)
{
    // The XML goes through a file whose path is passed as an argument, so quotes and angle
    // brackets in it never meet the shell.
    TempDir dir("kmo-xml");
    const std::string file = dir.file("record.xml");
    writeFile(file, xml);
    const std::string command = "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1])."
                                "getroot(); print(' '.join([r.tag] + [c.tag + '=' + (c.text or '') for c in r]))\" " +
                                file;
    std::string out;
    // If the pipe cannot be opened the result stays empty, which makes the caller's comparison
    // fail instead of passing unnoticed.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    // Python's print ends the line with a newline that the expected strings do not have.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace

// Pins the exact bytes of the three requests and of the automatic logon answer, down to the blank
// before the slash, since the receiving side compares these fixed texts exactly.
TEST(RemoteToolsTexts, FixedTextsOnTheWire)
{
    Attached a;
    ASSERT_TRUE(a.tools.rebootClient(5));
    ASSERT_TRUE(a.tools.getElevationInformation(6));
    ASSERT_TRUE(a.tools.queryAutoLogon(7));
    // No handler is subscribed to anything yet, and the query is still answered, with "false". The
    // answer goes back to client 4 and refers to the query's number, 31.
    deliver(a.s, 4, 31, 0, "<CanAutoLogon />");

    const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
    ASSERT_EQ(sent.size(), 4u);
    struct Want {
        int target;
        int reference;
        std::string text;
        size_t length;
    };
    const Want want[] = {{5, 0, "<Reboot />", 10},
                         {6, 0, "<GetElevationInformation/>", 26},
                         {7, 0, "<CanAutoLogon />", 16},
                         {4, 31, "<CanAutoLogonResponse value=\"false\" />", 38}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].target, want[i].target);
        EXPECT_EQ(sent[i].reference, want[i].reference);
        EXPECT_EQ(sent[i].value, 0);
        EXPECT_EQ(sent[i].text, want[i].text);
        EXPECT_EQ(sent[i].text.size(), want[i].length);
        // Requests and answers share one running number that starts at 1. The automatic logon
        // query was the third command sent, so its number is 3, and the answer delivered below has
        // to refer to that 3.
        EXPECT_EQ(sent[i].number, static_cast<int>(i + 1));
    }
    // The "true" answer is 37 characters and answers the pending query.
    ToolsRecorder heard(a.tools);
    const std::string yes = "<CanAutoLogonResponse value=\"true\" />";
    EXPECT_EQ(yes.size(), 37u);
    // The sender must be 7, the client that was asked, and the reference 3; the command's own
    // number, 9, plays no part in the match.
    deliver(a.s, 7, 9, 3, yes);
    EXPECT_EQ(heard.events.items(), std::vector<std::string>{"CanAutologon 7 true"});
}

TEST(RemoteToolsTexts, RecordTextsBeginWithTheirTagsAndListTheirMembersInOrder)
{
    // A session with client-to-client encryption, so the elevation request goes.
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    // The session is joined by hand, step by step, because joinedSession gives one that does not
    // encrypt between clients. The identity is set before the reply that confirms the join, and
    // the session goes online only after that.
    s.session->updateState(FComSession::StateOffline);
    s.session->updateState(FComSession::StateJoining);
    s.session->setIdentity(11, 0, 0);
    receive(s, "<SessionConnectReply><base><bSuccess>true</bSuccess></base><iSessionKey>22</iSessionKey>"
               "<iClientId>1</iClientId><iMaxSendBuffer>65536</iMaxSendBuffer></SessionConnectReply>");
    s.session->updateState(FComSession::StateOnline);
    // Both prototypes are set before the check below, which stops the test early if the session
    // would not encrypt; performElevation would then refuse to send.
    s.session->setEncryptionPrototype(aesEncryptor());
    s.session->setDecryptionPrototype(aesDecryptor());
    ASSERT_TRUE(s.session->UseClient2ClientEncryption());
    {
        // The inner block ends the tools before the services are detached at the end of the test.
        RemoteTools tools;
        tools.Session(FReference<FComSession>(s.session.get()));
        // The records as the tools write them.
        RemoteTools::ElevationInformation info;
        // The marker is a number, not a flag: it is written as 77, the value expected in each
        // ElevationInformation text in these tests.
        info.bIsUACEnabled.Value() = RemoteTools::ClientMarker;
        info.bIsAlreadyElevated.Value() = true;
        RemoteTools::Elevate elevate;
        elevate.wstrUsername.Value() = L"user";
        // The struct keyword is needed because RemoteTools also has an event member called
        // ElevateFailed, which hides the type of the same name.
        struct RemoteTools::ElevateFailed failed;
        failed.iErrorCode.Value() = -4;
        struct Case {
            const TFStructuralBase<char>* record;
            std::string tag;
            std::string python;
        };
        // Members that were not set are written too: bCanElevateWithoutCredentials appears as
        // false and wstrPass as an empty element.
        const Case cases[] = {
            {&info, "<ElevationInformation>",
             "ElevationInformation bIsUACEnabled=77 bIsAlreadyElevated=true bCanElevateWithoutCredentials=false"},
            {&elevate, "<Elevate>", "Elevate wstrUsername=user wstrPass="},
            {&failed, "<ElevateFailed>", "ElevateFailed iErrorCode=-4"},
        };
        for (const Case& c : cases) {
            FMStr<wchar_t> text;
            ASSERT_TRUE(FEncXmlTools<wchar_t>::serializeStructure(*c.record, text, false));
            const std::string xml = narrowOf(text.c_str());
            SCOPED_TRACE(xml);
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the text begins with the tag. Dispatch relies on that, as a record is
            // recognised by its opening tag.
            EXPECT_EQ(xml.rfind(c.tag, 0), 0u);
            EXPECT_EQ(readByPython(xml), c.python);
        }
        // What performElevation sends is that record, encrypted on the channel.
        s.packager->clearSent();
        EXPECT_TRUE(tools.performElevation(2, L"user", L"pw-marker-913"));
        // Null credentials are accepted as well and still produce a request.
        EXPECT_TRUE(tools.performElevation(2, nullptr, nullptr));
        const std::vector<SentData> sent = sentData(*s.packager);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].channel, FComSessionCommand::Channel);
        // Neither the password nor the tag may be readable in the sent content, which shows that
        // the whole text was encrypted and not just the password.
        EXPECT_EQ(sent[0].content.find("pw-marker-913"), std::string::npos);
        EXPECT_EQ(sent[0].content.find("<Elevate>"), std::string::npos);
    }
    s.session->detachAllServices();
}

// Credentials are not sent in the clear: without encryption between the clients performElevation
// returns false and leaves the packager with nothing to send.
TEST(RemoteToolsTexts, ElevationNeedsClientToClientEncryption)
{
    // The joined session records on the server, so nothing is encrypted.
    Attached a;
    ASSERT_FALSE(a.s.session->UseClient2ClientEncryption());
    EXPECT_FALSE(a.tools.performElevation(2, L"user", L"pw"));
    EXPECT_TRUE(sentData(*a.s.packager).empty());
    // Detached: every request is refused.
    RemoteTools detached;
    EXPECT_FALSE(detached.rebootClient(2));
    EXPECT_FALSE(detached.getElevationInformation(2));
    EXPECT_FALSE(detached.performElevation(2, L"u", L"p"));
    EXPECT_FALSE(detached.queryAutoLogon(2));
    // There is no result to check here; the call only has to return normally with no session
    // attached.
    detached.sendElevationResponse(2, 0, 1);
    EXPECT_TRUE(sentData(*a.s.packager).empty());
}

// Shows two ways of matching. The fixed commands must be equal character for character, so an
// added or missing blank makes them unknown, while records need only begin with their opening tag.
// The closing bracket belongs to that tag, which keeps "<ElevateFailed>" from being taken for
// "<Elevate>".
TEST(RemoteToolsDispatch, WhichTextsAreRecognised)
{
    struct Case {
        std::string text;
        std::vector<std::string> events;
        size_t answers;
    };
    // The answers column counts commands sent back, not events. "<Elevate>" therefore shows no
    // event, since the recorder does not subscribe to ElevateRequest, but one answer: the failure
    // sent when nobody handles the request. A failure record without a readable code falls back to
    // code 0, which maps to reason 3.
    const std::vector<Case> cases = {
        {"<Reboot />", {"RebootRequest 4"}, 0},
        {"<Reboot/>", {}, 0},
        {"<Reboot /> ", {}, 0},
        {" <Reboot />", {}, 0},
        {"<reboot />", {}, 0},
        {"<CanAutoLogon/>", {}, 0},
        {"<GetElevationInformation />", {}, 0},
        {"<GetElevationInformation/>", {}, 1},
        // A failure report, never an elevation request.
        {"<ElevateFailed><iErrorCode>-2</iErrorCode></ElevateFailed>", {"ElevateFailed 1 -2"}, 0},
        {"<ElevationInformation><bIsUACEnabled>77</bIsUACEnabled><bIsAlreadyElevated>true</bIsAlreadyElevated>"
         "</ElevationInformation>",
         {"ElevateInformationReceived 4 77 true false"}, 0},
        // Unparsable or partial records act with the defaults.
        {"<ElevationInformation>", {"ElevateInformationReceived 4 0 false false"}, 0},
        {"<ElevateFailed>", {"ElevateFailed 3 0"}, 0},
        {"<ElevateFailed><iErrorCode>x</iErrorCode></ElevateFailed>", {"ElevateFailed 3 0"}, 0},
        {"<Elevate>", {}, 1},
        {"<Elevat>", {}, 0},
        {"", {}, 0},
        {"anything else", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new session for each text keeps commands sent in one case out of the next one's count.
        Attached a;
        ToolsRecorder heard(a.tools);
        deliver(a.s, 4, 12, 0, c.text);
        EXPECT_EQ(heard.events.items(), c.events);
        EXPECT_EQ(sentCommands(*a.s.packager).size(), c.answers);
    }
}

// Code -4 maps to reason 2 and -2 to reason 1; the other codes tried give 3, including 0 and the
// smallest 32-bit value. Each pair is checked twice, by calling ReasonOf directly and by
// delivering the code as text, so that parsing is covered too.
TEST(RemoteToolsDispatch, FailureReasons)
{
    struct Case {
        int code;
        int reason;
    } cases[] = {{-4, 2}, {-2, 1}, {0, 3}, {-1, 3}, {7, 3}, {-330, 3}, {INT32_MIN, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RemoteTools::ReasonOf(c.code), c.reason);
        Attached a;
        ToolsRecorder heard(a.tools);
        deliver(a.s, 4, 1, 0, "<ElevateFailed><iErrorCode>" + std::to_string(c.code) + "</iErrorCode></ElevateFailed>");
        EXPECT_EQ(heard.events.items(),
                  std::vector<std::string>{"ElevateFailed " + std::to_string(c.reason) + " " + std::to_string(c.code)});
    }
}

namespace {

// An elevation handler that answers with a fixed result and keeps what it saw.
class ElevateHandler {
public:
    // Subscribes at once and unsubscribes in the destructor, so a handler must be declared after
    // the RemoteTools it listens to.
    ElevateHandler(RemoteTools& tools, int result) : m_tools(tools), m_result(result)
    {
        tools.ElevateRequest.add(new RemoteTools::ElevateRequestDelegate<ElevateHandler>(this, &ElevateHandler::on));
    }
    ~ElevateHandler()
    {
        m_tools.ElevateRequest.remove(
            new RemoteTools::ElevateRequestDelegate<ElevateHandler>(this, &ElevateHandler::on));
    }
    // A plain vector without a lock, unlike the recorder's Heard, so the handler must have
    // finished before a test reads it.
    std::vector<std::string> seen;
    const wchar_t* userBuffer = nullptr;

private:
    void on(RemoteTools*, RemoteTools::ElevateRequestArg& arg)
    {
        // The result is noted before it is overwritten, so the line begins with the value the
        // request arrived with. With client 4, request 21 and the text below it reads "-1 4 21 bob
        // pw-1". A null string is written as "(null)" to tell it apart from an empty one.
        seen.push_back(std::to_string(arg.result) + " " + std::to_string(arg.client) + " " +
                       std::to_string(arg.requestId) + " " + (arg.user.str() ? narrowOf(arg.user.c_str()) : "(null)") +
                       " " + (arg.password.str() ? narrowOf(arg.password.c_str()) : "(null)"));
        arg.result = m_result;
    }
    RemoteTools& m_tools;
    int m_result;
};

const std::string Elevation = "<Elevate><wstrUsername>bob</wstrUsername><wstrPass>pw-1</wstrPass></Elevate>";

}  // namespace

// The handler's result decides the answer: deferred sends nothing, 0 sends the elevation
// information and logs an acceptance, and -1 or -4 is sent back as the error code. With no handler
// the initial -1 stands, so an unhandled request can never look granted.
TEST(RemoteToolsDispatch, ElevationAnswers)
{
    struct Case {
        const char* name;
        bool handler;
        int result;
        std::string answer;  // empty: nothing sent
        bool logged;
    };
    const std::vector<Case> cases = {
        {"deferred", true, RemoteTools::ElevationDeferred, "", false},
        {"failed", true, -1, "<ElevateFailed><iErrorCode>-1</iErrorCode></ElevateFailed>", false},
        {"other code", true, -4, "<ElevateFailed><iErrorCode>-4</iErrorCode></ElevateFailed>", false},
        {"granted", true, 0,
         "<ElevationInformation><bIsUACEnabled>77</bIsUACEnabled><bIsAlreadyElevated>true</bIsAlreadyElevated>"
         "<bCanElevateWithoutCredentials>false</bCanElevateWithoutCredentials></ElevationInformation>",
         true},
        // Nobody handled it: a failure, and no acceptance in the log.
        {"no handler", false, 0, "<ElevateFailed><iErrorCode>-1</iErrorCode></ElevateFailed>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attached a;
        FRef<KeyLogger> logger(new KeyLogger());
        // Attached before the request is delivered, otherwise the acceptance entry would be
        // missed.
        a.s.session->attachLogger(logger);
        std::unique_ptr<ElevateHandler> handler;
        if (c.handler) {
            // Declared after the session and its tools, so it ends first in each round and can
            // still unsubscribe.
            handler = std::make_unique<ElevateHandler>(a.tools, c.result);
        }
        deliver(a.s, 4, 21, 0, Elevation);
        if (handler) {
            // The handler sees the copies and the initial failure result.
            EXPECT_EQ(handler->seen, std::vector<std::string>{"-1 4 21 bob pw-1"});
        }
        const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
        if (c.answer.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].target, 4);
            // The reference is the number of the request, 21, which lets the client match the
            // answer to what it asked.
            EXPECT_EQ(sent[0].reference, 21);
            EXPECT_EQ(sent[0].text, c.answer);
        }
        const std::vector<std::string> entries = logger->entries.items();
        if (c.logged) {
            // In KeyLogger's order this is service 4, target client 1, the key and no parameters;
            // the leading 4 is the service id, although the sender has the same number here.
            EXPECT_EQ(entries, std::vector<std::string>{"4 1 LOG_FILE_ACCESSING_ACCEPTED 0"});
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
    // An empty request gives no texts at all.
    Attached a;
    ElevateHandler handler(a.tools, RemoteTools::ElevationDeferred);
    deliver(a.s, 4, 2, 0, "<Elevate></Elevate>");
    // Empty elements and absent ones differ: with no child elements at all both strings arrive as
    // null, so a handler must be ready for null credentials.
    EXPECT_EQ(handler.seen, std::vector<std::string>{"-1 4 2 (null) (null)"});
}

// The id to keep for a late answer is the request's number. The handler is given it as requestId,
// and passing 21 back later makes it the reference of the answer.
TEST(RemoteToolsDispatch, ADeferredAnswerComesLaterWithTheRequestsId)
{
    Attached a;
    ElevateHandler handler(a.tools, RemoteTools::ElevationDeferred);
    deliver(a.s, 4, 21, 0, Elevation);
    EXPECT_TRUE(sentCommands(*a.s.packager).empty());
    // The answer may come from a thread other than the one that delivered the request. Joining
    // before the check guarantees that the send has finished.
    std::thread worker([&] { a.tools.sendElevationResponse(4, -1, 21); });
    worker.join();
    const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reference, 21);
    EXPECT_EQ(sent[0].text, "<ElevateFailed><iErrorCode>-1</iErrorCode></ElevateFailed>");
}

// With no handler bIsAlreadyElevated goes out as true; a handler can replace that value in either
// direction, and the other two members stay as they are.
TEST(RemoteToolsDispatch, ElevationInformationAnswerStartsFromThePlatform)
{
    struct Case {
        const char* name;
        int handlerAnswer;  // -1: no handler
        std::string elevated;
    } cases[] = {{"no handler", -1, "true"}, {"handler says no", 0, "false"}, {"handler says yes", 1, "true"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attached a;
        struct Info {
            // Only handlerAnswer 1 becomes true. The value -1 gives false as well, but then the
            // delegate is never added.
            bool answer;
            void on(RemoteTools*, RemoteTools::GetElevationInfoArg& arg) { arg.alreadyElevated = answer; }
        } info{c.handlerAnswer == 1};
        // The delegate stays on the stack and clones of it are passed to add and remove, so both
        // describe the same object and method.
        RemoteTools::ElevationInfoDelegate<Info> delegate(&info, &Info::on);
        if (c.handlerAnswer >= 0) {
            a.tools.GetElevationInfo.add(delegate.clone());
        }
        deliver(a.s, 4, 8, 0, "<GetElevationInformation/>");
        const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].reference, 8);
        EXPECT_EQ(sent[0].text, "<ElevationInformation><bIsUACEnabled>77</bIsUACEnabled><bIsAlreadyElevated>" +
                                    c.elevated +
                                    "</bIsAlreadyElevated><bCanElevateWithoutCredentials>false"
                                    "</bCanElevateWithoutCredentials></ElevationInformation>");
        // Has to happen in each round, because info ends before the tools do and a delegate left
        // behind would point to a dead object.
        if (c.handlerAnswer >= 0) {
            a.tools.GetElevationInfo.remove(delegate.clone());
        }
    }
}

// An answer counts only if its reference equals the id of the oldest query still pending for that
// sender. Queries to other clients do not hold it up, and a dropped answer uses up no query.
TEST(RemoteToolsDispatch, AutoLogonAnswersMatchOnlyTheFirstPendingQueryOfTheirSender)
{
    Attached a;
    ToolsRecorder heard(a.tools);
    // Nothing pending: both answers are dropped.
    deliver(a.s, 7, 1, 0, "<CanAutoLogonResponse value=\"true\" />");
    // The reference is 0, and no query has been sent, so there is nothing either answer could
    // belong to.
    deliver(a.s, 7, 2, 0, "<CanAutoLogonResponse value=\"false\" />");
    EXPECT_TRUE(heard.events.items().empty());

    ASSERT_TRUE(a.tools.queryAutoLogon(7));  // id 1
    ASSERT_TRUE(a.tools.queryAutoLogon(7));  // id 2
    ASSERT_TRUE(a.tools.queryAutoLogon(8));  // id 3
    // The answer to the second query while the first is pending: dropped.
    deliver(a.s, 7, 3, 2, "<CanAutoLogonResponse value=\"true\" />");
    // Another client's answer with a matching id: dropped.
    deliver(a.s, 9, 4, 1, "<CanAutoLogonResponse value=\"true\" />");
    // Sender 7 and id 1 fit the oldest query to client 7, so this one is reported and the query is
    // removed.
    deliver(a.s, 7, 5, 1, "<CanAutoLogonResponse value=\"false\" />");
    // The same answer again: the oldest query to client 7 is now id 2, so reference 1 no longer
    // fits and no second event appears.
    deliver(a.s, 7, 6, 1, "<CanAutoLogonResponse value=\"false\" />");
    // Accepted although id 2 to client 7 is older and still open, since each client's queries are
    // matched on their own.
    deliver(a.s, 8, 7, 3, "<CanAutoLogonResponse value=\"true\" />");
    // The same reference was dropped earlier while id 1 was pending; now that id 2 is the oldest
    // for client 7 it is accepted.
    deliver(a.s, 7, 8, 2, "<CanAutoLogonResponse value=\"true\" />");
    EXPECT_EQ(heard.events.items(),
              (std::vector<std::string>{"CanAutologon 7 false", "CanAutologon 8 true", "CanAutologon 7 true"}));
}

TEST(RemoteToolsAttach, TwoToolsAnswerTwiceAndAttachingAgainKeepsOneSubscription)
{
    Attached a;
    // Counted with the first tools already attached, so the comparison below shows that the second
    // one shares the existing command service and that attaching again adds none.
    const long services = a.s.session->ServiceCount();
    RemoteTools second;
    second.Session(FReference<FComSession>(a.s.session.get()));
    // Attaching again, to the same session, moves the one subscription.
    second.Session(FReference<FComSession>(a.s.session.get()));
    a.tools.Session(FReference<FComSession>(a.s.session.get()));
    EXPECT_EQ(a.s.session->ServiceCount(), services);

    deliver(a.s, 4, 10, 0, "<GetElevationInformation/>");
    deliver(a.s, 4, 11, 0, "<CanAutoLogon />");
    std::vector<std::string> texts;
    for (const SentCommand& c : sentCommands(*a.s.packager)) {
        // 22 characters are just enough for the whole "<ElevationInformation>" tag, and for
        // "<CanAutoLogonResponse " with its blank, so the value does not matter here.
        texts.push_back(std::to_string(c.reference) + " " + c.text.substr(0, 22));
    }
    // Both objects hear each command, so there are two answers for each. Four for one request
    // would mean that attaching again had left the old subscription in place.
    EXPECT_EQ(texts, (std::vector<std::string>{"10 <ElevationInformation>", "10 <ElevationInformation>",
                                               "11 <CanAutoLogonResponse ", "11 <CanAutoLogonResponse "}));

    // One with a deferring handler, one without: the request is answered by
    // the one without at once, the other later.
    a.s.packager->clearSent();
    ElevateHandler deferring(a.tools, RemoteTools::ElevationDeferred);
    deliver(a.s, 4, 12, 0, Elevation);
    ASSERT_EQ(sentCommands(*a.s.packager).size(), 1u);
    // The one answer so far came from the second tools, which has no handler. This adds the late
    // one from the first, granted with 0, so client 4 gets two opposite answers to request 12.
    a.tools.sendElevationResponse(4, 0, 12);
    const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text.rfind("<ElevateFailed>", 0), 0u);
    EXPECT_EQ(sent[1].text.rfind("<ElevationInformation>", 0), 0u);

    // A detached object hears nothing more.
    second.Session(FReference<FComSession>());
    // The recorder listens to the detached object only; the first tools is still attached and
    // hears the restart command.
    ToolsRecorder heard(second);
    deliver(a.s, 4, 13, 0, "<Reboot />");
    EXPECT_TRUE(heard.events.items().empty());
}

// Attaching creates the command service if the session has none and leaves it running, so a
// request can be sent straight away. The service belongs to the session, not to the tools that
// caused it to start.
TEST(RemoteToolsAttach, ASessionWithoutServiceGetsOneStarted)
{
    ScriptedSession s = joinedSession(65536);
    EXPECT_FALSE(s.session->getService(FComSessionCommand::Guid));
    {
        RemoteTools tools;
        tools.Session(FReference<FComSession>(s.session.get()));
        FReference<FComSessionService> service = s.session->getService(FComSessionCommand::Guid);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
        EXPECT_TRUE(tools.rebootClient(3));
    }
    // The service stays with its session after the tools are gone.
    EXPECT_TRUE(s.session->getService(FComSessionCommand::Guid));
    s.session->detachAllServices();
}

TEST(RemoteToolsSafety, CredentialsGoNowhereButTheHandlers)
{
    // Recording stand-ins first in PATH: none may run.
    TempDir bin("kmo-path");
    ASSERT_TRUE(bin.ok());
    const std::string ran = bin.file("ran");
    for (const char* name : {"sudo", "su", "pkexec", "doas", "login"}) {
        const std::string path = bin.file(name);
        writeFile(path, "#!/bin/sh\necho \"$0 $*\" >> " + ran + "\n");
        chmod(path.c_str(), 0755);
    }
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

    Attached a;
    PlatformToolsHandlers handlers(a.tools, FReference<FComSession>(a.s.session.get()));
    FRef<KeyLogger> logger(new KeyLogger());
    a.s.session->attachLogger(logger);
    deliver(a.s, 4, 5, 0,
            "<Elevate><wstrUsername>root</wstrUsername><wstrPass>marker-7781</wstrPass></Elevate>");
    // Restored before the first assertion that could leave the test early, so later tests do not
    // run with the changed path.
    setenv("PATH", oldPath.c_str(), 1);

    const std::vector<SentCommand> sent = sentCommands(*a.s.packager);
    ASSERT_EQ(sent.size(), 1u);
    // Even a request naming root with a password ends as a plain failure when it goes through the
    // platform helper.
    EXPECT_EQ(sent[0].text, "<ElevateFailed><iErrorCode>-1</iErrorCode></ElevateFailed>");
    EXPECT_TRUE(logger->entries.items().empty());
    EXPECT_EQ(readFile(ran), "");
    // The password must not turn up in any item of the session's book either.
    for (const auto& line : a.s.book->lines()) {
        for (const auto& item : line) {
            EXPECT_EQ(item.find("marker-7781"), std::string::npos);
        }
    }
}

// Sends oversized, cut off, out of range and badly encoded texts through the platform handlers,
// then counts answers and events to show that each one was still dealt with.
TEST(RemoteToolsSafety, MalformedAndHugeTextsNeverCrash)
{
    Attached a;
    PlatformToolsHandlers handlers(a.tools, FReference<FComSession>(a.s.session.get()));
    ToolsRecorder heard(a.tools);
    // The 64 left out are the 16-byte header and the 48 characters of tags around the first text,
    // so that record comes to exactly 1 MiB.
    const std::string big(1024 * 1024 - 64, 'A');
    // Four texts begin with "<Elevate>" and the other two are an information and a failure record.
    // The last one is built with an explicit length of 12: nine characters of tag, two bytes that
    // are not valid UTF-8 and a lone bracket.
    const std::vector<std::string> texts = {
        "<Elevate><wstrUsername>" + big + "</wstrUsername></Elevate>",
        "<Elevate>" + big,
        "<ElevationInformation><bIsUACEnabled>999999</bIsUACEnabled></ElevationInformation>",
        "<ElevateFailed><iErrorCode>99999999999999</iErrorCode></ElevateFailed>",
        "<Elevate><wstrUsername><![CDATA[x]]></wstrUsername><wstrPass>&#0;&lt;</wstrPass></Elevate>",
        std::string("<Elevate>\xff\xfe<", 12),
    };
    for (const std::string& text : texts) {
        deliver(a.s, 4, 1, 0, text);
    }
    // Each elevation request is answered as a failure.
    size_t failures = 0;
    for (const SentCommand& c : sentCommands(*a.s.packager)) {
        // The comparison is evaluated before the conditional, so only an answer with exactly this
        // text adds one.
        failures += c.text == "<ElevateFailed><iErrorCode>-1</iErrorCode></ElevateFailed>" ? 1 : 0;
    }
    // One failure for each of the four "<Elevate>" texts, including those that do not parse.
    EXPECT_EQ(failures, 4u);
    // The out of range numbers do not stop their records from being reported: one information
    // event and one failure event.
    EXPECT_EQ(heard.events.items().size(), 2u);
}
