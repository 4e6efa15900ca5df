// The chat pane over real sessions of the loopback session server: a
// peer's messages open blocks by the header rule, the receivers list holds
// the peers, a private message reaches only its peer, an empty field sends
// nothing, and a withdrawn "ChatAllowed" disables the input at the
// participants pane's next rebuild. Without a server: peer texts are never
// markup, and a flood leaves the newest 10,000 messages whole.

#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatInputArea.h"
#include "RoundedTextField.h"
#include "ChatRules.h"
#include "ExpandableContentItem.h"
#include "ChatTextView.h"
#include "FFColor.h"
#include "LogCapture.h"
#include "FOCChat.h"
#include "FOCDesktopSharing.h"
#include "ParticipantsPaneWidgets.h"
#include "UserController.h"
#include "info_panes_kit.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QTest>
#include <QVBoxLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::drainMainLoop;
using FSpace::Client::Testing::processEventsUntil;
using kmo_info_panes::Member;

namespace {

// The path is put together at compile time from the source directory macro, so the tests read the
// language file out of the source tree.
const char* shippedLanguage() { return KMO_SOURCE_DIR "/bridge/session/resources/language.xml"; }

// A chat pane as the document wires it: the content item, its controller,
// and the controller as the chat facade's delegate.
struct Pane {
    // The view is handed to the controller before awakeFromNib() runs. A pane built this way has
    // no session and no chat until attach(), and the tests without a server use it in that state.
    Pane()
    {
        item.resize(240, 300);
        controller.fullChatArea = &item;
        controller.awakeFromNib();
    }
    // Gives the controller the member's session and chat adapter before it becomes that adapter's
    // delegate, so a message delivered through the delegate finds both already set.
    void attach(const Member& m)
    {
        controller.set_session(m.session);
        controller.set_chat(m.controller->getChatAdapter());
        m.controller->getChatAdapter()->setDelegate(controller.chatDelegate());
    }
    QString text() const { return item.chatOutput->toPlainText(); }
    // Each entry's item data is the receiver's client id, and 0 stands for everybody. The tests
    // look entries up by this number.
    QComboBox& receivers() const { return *item.chatInputArea->sendOptions; }
    // Types into the message field and presses Return.
    void type(const QString& text)
    {
        // Goes through real key events instead of setText(), so the field's own handling of Return
        // does the sending. With an empty text only the Return arrives.
        RoundedTextField* field = item.chatInputArea->chatInput;
        field->setFocus();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    // Selects by client id. The ASSERT leaves only this helper: with an unknown tag the test is
    // marked as failed, but the caller runs on with the old receiver still selected.
    void choose(int32_t tag)
    {
        const int index = receivers().findData(tag);
        ASSERT_GE(index, 0) << tag;
        receivers().setCurrentIndex(index);
    }

    ChatContentItem item;
    // Declared after the item, so it is destroyed first and its fullChatArea pointer never
    // outlives the view.
    ChatController controller;
};

// Puts the message type in front of each text, as in "3 secret", so that one comparison covers
// kind, content and order.
std::vector<std::string> texts(const std::vector<std::shared_ptr<ChatMessage>>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(std::to_string(m->msgType()) + " " + m->textMsg());
    return out;
}

// QDesktopServices calls a URL handler by its slot name through the meta-object system. That is
// why this is a QObject with a slot, and why the .moc file is included at the end.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url.toString(); }
};

class ChatPane : public kmo_info_panes::InfoPanesRoom {
protected:
    void SetUp() override
    {
        InfoPanesRoom::SetUp();
        FFLocalizedText::useLanguageFile(shippedLanguage());
        // A fatal failure in the base SetUp() returns only from that function, so it has to be
        // checked here before the session is used.
        if (HasFatalFailure())
            return;
        Member& moderator = this->moderator();
        ASSERT_FALSE(HasFailure());
        // The participants join by the moderator's session number, so the moderator has to come
        // first. The tests rely on the resulting order: members[0] is the moderator, members[1]
        // bob and members[2] carol.
        const int32_t number = moderator.session->sessionId();
        participant("bob", number);
        participant("carol", number);
        ASSERT_FALSE(HasFailure());
        // Three clients counts the member itself. Without this wait a test could build its
        // receivers list before all the peers are known.
        for (Member& m : members)
            ASSERT_TRUE(processEventsUntil([&m] { return m.session->getClients().size() == 3; }));
    }
    // The panes and sharings refer to the members' sessions and chat adapters, so they go before
    // the base class takes the room down.
    void TearDown() override
    {
        panes.clear();
        sharings.clear();
        InfoPanesRoom::TearDown();
    }
    int32_t idOf(const Member& m) const { return static_cast<int32_t>(m.session->getLocalClientId()); }
    // Each call makes a new pane. The vector holds pointers, so a reference returned earlier stays
    // valid when a second pane is added, as the permission test does with bob's and then the
    // moderator's.
    Pane& paneOf(const Member& m)
    {
        panes.push_back(std::make_unique<Pane>());
        panes.back()->attach(m);
        return *panes.back();
    }
    // Reads the adapter's buffer and not a pane, so it also works for a member who has no pane,
    // such as carol.
    std::vector<std::shared_ptr<ChatMessage>> heard(const Member& m) const
    {
        return m.controller->getChatAdapter()->bufferedMessages();
    }
    // Waits for at least this many messages. A surplus does not fail here, so callers compare the
    // exact list afterwards.
    bool heardCount(const Member& m, size_t count) const
    {
        return processEventsUntil([&] { return heard(m).size() >= count; });
    }

    std::vector<std::unique_ptr<Pane>> panes;
    std::vector<std::shared_ptr<FOCDesktopSharing>> sharings;
};

TEST_F(ChatPane, APeersPublicThenPrivateMessagesGiveTwoHeadersAndMarkupStaysText)
{
    Member& moderator = members[0];
    Member& bob = members[1];
    Pane& pane = paneOf(moderator);
    // Receiver 0 addresses everybody, while a client id makes the message private.
    const auto chat = bob.controller->getChatAdapter();
    chat->sendText_toUser("<img src=x> hello all", 0);
    chat->sendText_toUser("psst", idOf(moderator));
    chat->sendText_toUser("<b>and</b> more", idOf(moderator));
    ASSERT_TRUE(processEventsUntil([&] { return pane.item.messageCount() == 3; })) << pane.text().toStdString();

    // Headers carry the time of their message, so the expected text is computed from the received
    // messages and not written out.
    const auto got = heard(moderator);
    ASSERT_EQ(got.size(), 3u);
    const std::string tag = pane.item.privateTag().toStdString();
    EXPECT_EQ(tag, "(private)");
    // The third continues the second's block: same sender, private, seconds apart.
    const std::string expected = chatHeaderLine(*got[0], tag) + "<img src=x> hello all\n" +
                                 chatHeaderLine(*got[1], tag) + "psst\n<b>and</b> more\n";
    EXPECT_EQ(pane.text().toStdString(), expected);
    // Checks chatHeaderLine() itself, since the comparison above uses it on the expected side. The
    // prefix " bob \t" has 6 characters and " bob (private) \t" has 16; the time follows the tab.
    EXPECT_EQ(chatHeaderLine(*got[0], tag).substr(0, 6), " bob \t");
    EXPECT_EQ(chatHeaderLine(*got[1], tag).substr(0, 16), " bob (private) \t");
    // The controller remembers the last message shown, even though this one opened no block of its
    // own.
    EXPECT_EQ(pane.controller.previousMessage(), got[2]);
    // Text, not markup: no image or bold fragment entered the document.
    EXPECT_FALSE(pane.item.chatOutput->toHtml().contains(QStringLiteral("<img")));
    EXPECT_FALSE(pane.item.chatOutput->toHtml().contains(QStringLiteral("font-weight:700")));
}

TEST_F(ChatPane, TheReceiversAreThePeersAndAPrivateMessageReachesOnlyItsPeer)
{
    Member& moderator = members[0];
    Member& bob = members[1];
    Member& carol = members[2];
    Pane& pane = paneOf(moderator);
    pane.controller.updateUsers();
    // Three entries are everybody plus the two peers. updateUsers() may take effect later, hence
    // the wait, whereas updateUsersMainThread() further down is checked right after the call.
    ASSERT_TRUE(processEventsUntil([&] { return pane.receivers().count() == 3; }));
    EXPECT_EQ(pane.receivers().itemText(0).toStdString(), "All participants");
    EXPECT_EQ(pane.receivers().itemData(0).toInt(), 0);
    EXPECT_EQ(pane.receivers().itemData(pane.receivers().findText("bob")).toInt(), idOf(bob));
    EXPECT_EQ(pane.receivers().itemData(pane.receivers().findText("carol")).toInt(), idOf(carol));
    EXPECT_EQ(pane.receivers().findText("moderator"), -1);
    EXPECT_EQ(pane.receivers().currentIndex(), 0);
    EXPECT_TRUE(pane.item.chatInputArea->isEnabled());

    // Return on an empty field sends nothing.
    pane.type(QString());
    pane.choose(idOf(bob));
    pane.type(QStringLiteral("secret"));
    EXPECT_TRUE(pane.item.chatInputArea->chatInput->text().isEmpty());
    // A rebuild keeps the chosen receiver.
    pane.controller.updateUsersMainThread();
    EXPECT_EQ(pane.receivers().currentData().toInt(), idOf(bob));
    pane.choose(0);
    pane.type(QStringLiteral("to all"));
    ASSERT_TRUE(heardCount(bob, 2));
    // The public message was sent after the private one, so waiting for it gives a misdirected
    // "secret" time to show up at carol.
    ASSERT_TRUE(heardCount(carol, 1));
    // The same message has a different type at each end: the private one is 3 for bob and 1 for
    // its sender, the public one 2 for the peers and 0 for its sender. The lists are exact, so a
    // message sent by the Return on the empty field would appear as an extra entry.
    EXPECT_EQ(texts(heard(bob)), (std::vector<std::string>{"3 secret", "2 to all"}));
    EXPECT_EQ(texts(heard(carol)), (std::vector<std::string>{"2 to all"}));
    EXPECT_EQ(texts(heard(moderator)), (std::vector<std::string>{"1 secret", "0 to all"}));
    // The moderator's own messages show in his pane.
    ASSERT_TRUE(processEventsUntil([&] { return pane.item.messageCount() == 2; }));
    EXPECT_TRUE(pane.text().contains(QStringLiteral("\nsecret\n")));
    EXPECT_TRUE(pane.text().endsWith(QStringLiteral("\nto all\n")));
}

TEST_F(ChatPane, AWithdrawnChatPermissionDisablesTheInputAtTheNextRebuild)
{
    Member& moderator = members[0];
    Member& bob = members[1];
    const int32_t bobId = idOf(bob);
    Pane& chat = paneOf(bob);
    // Bob's participants pane, told to rebuild by the test alone.
    FOCDesktopSharingOptions options;
    options.hooks = FOCDesktopSharingHooks{};
    sharings.push_back(FOCDesktopSharing::objectWithSession_applicationFilter(bob.session, nullptr, options));
    auto area = std::make_unique<ExpandableContentItem>();
    UserController* users = buildParticipantsPane(area.get(), nullptr);
    // With the timer running, the pane could rebuild by itself between the withdrawal and the
    // check that the input is still enabled.
    users->stopTimer();
    users->set_settings(settings);
    users->set_session(bob.session);
    users->set_desktop_sharing(sharings.back());
    // Through this link a rebuild of the participants pane also refreshes the chat's receivers and
    // input.
    users->the_chat_controller = &chat.controller;

    ASSERT_TRUE(bob.session->getPermissionWithKey_forClient("ChatAllowed", bobId));
    users->updateUserLists_animated(false);
    ASSERT_TRUE(processEventsUntil([&] { return chat.receivers().count() == 3; }));
    EXPECT_TRUE(chat.item.chatInputArea->isEnabled());

    // The moderator withdraws chat from bob's whole group, as its menu does.
    const char* group = moderator.session->isClientActive(bobId) ? "ActiveUser" : "PassiveUser";
    // The permission is set for a group and not for one client, so it has to name the group bob is
    // in at this moment.
    moderator.session->setPermission_forKey_forGroup(false, "ChatAllowed", group);
    // Waits until the withdrawal has reached bob's own session. Only then does the next check show
    // that the changed permission alone leaves the input as it was.
    ASSERT_TRUE(processEventsUntil([&] { return !bob.session->getPermissionWithKey_forClient("ChatAllowed", bobId); }));
    EXPECT_TRUE(chat.item.chatInputArea->isEnabled()) << "before the rebuild";
    users->updateUserLists_animated(false);
    EXPECT_TRUE(processEventsUntil([&] { return !chat.item.chatInputArea->isEnabled(); }));
    EXPECT_FALSE(chat.item.chatInputArea->chatInput->isEnabled());
    // The moderator's own input stays.
    Pane& own = paneOf(moderator);
    own.controller.updateUsers();
    ASSERT_TRUE(processEventsUntil([&] { return own.receivers().count() == 3; }));
    EXPECT_TRUE(own.item.chatInputArea->isEnabled());
}

// The pane driven directly, on Qt's main loop.
class ChatContent : public kmo_info_panes::InfoPanes {
protected:
    void SetUp() override
    {
        InfoPanes::SetUp();
        FFLocalizedText::useLanguageFile(shippedLanguage());
    }
    // Makes a message from client id 5, the id whose colour the header test looks up. The time is
    // a fixed instant plus the given offset, so results do not depend on the clock.
    static std::shared_ptr<ChatMessage> message(const std::string& name, const std::string& text, int type,
                                                std::chrono::seconds at)
    {
        auto m = std::make_shared<ChatMessage>(text, type, 5, name);
        m->setTimeStamp(std::chrono::system_clock::from_time_t(1'700'000'000) + at);
        return m;
    }
};

TEST_F(ChatContent, AFloodKeepsTheNewest10000MessagesWhole)
{
    Pane pane;
    // 37 messages too many: of m0 to m10036 the oldest 37 have to go, which leaves m37 as the
    // first one kept.
    const int total = ChatContentItem::MaxMessages + 37;
    std::vector<std::shared_ptr<ChatMessage>> sent;
    std::vector<std::string> shown;  // what each message adds to the view
    for (int i = 0; i < total; ++i) {
        // Alternating senders: every message has a header. Some texts hold
        // more lines, one kind through a paragraph separator.
        std::string text = "m" + std::to_string(i);
        // The two conditions overlap: m15 gets both additions and takes three lines, m3 only
        // "more", m5 only "para". Dropping a fixed number of lines per message would therefore cut
        // into a neighbour.
        if (i % 3 == 0)
            text += "\nmore";
        if (i % 5 == 0)
            text += "\xE2\x80\xA9" "para";
        sent.push_back(message(i % 2 ? "odd" : "even", text, ChatMessage::ReceivedByAll, std::chrono::seconds(i)));
        shown.push_back(chatHeaderLine(*sent.back(), "(private)") + text + "\n");
        pane.controller.appendChatItemMainThread(sent.back());
    }
    EXPECT_EQ(pane.item.messageCount(), ChatContentItem::MaxMessages);
    const int first = total - ChatContentItem::MaxMessages;
    std::string expected;
    for (int i = first; i < total; ++i)
        expected += shown[size_t(i)];
    // The view reads the separator as a line break.
    QString kept = QString::fromStdString(expected);
    kept.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    // Compared as a bool so that a failure prints the first 200 characters and not the text of
    // 10,000 messages.
    EXPECT_TRUE(pane.text() == kept) << pane.text().left(200).toStdString();
    // 37 is odd, so the first message kept comes from "odd", and the view starts with its header
    // and not in the middle of a message.
    EXPECT_TRUE(pane.text().startsWith(QStringLiteral(" odd \t")));
}

TEST_F(ChatContent, ANilMessageAddsNothingAndTheFirstMessageHasAHeader)
{
    Pane pane;
    EXPECT_FALSE(pane.controller.mustAddHeaderForMessage(nullptr));
    pane.item.addChatMessage(nullptr);
    EXPECT_EQ(pane.item.messageCount(), 0);
    EXPECT_TRUE(pane.text().isEmpty());
    const auto first = message("ann", "hi", ChatMessage::ReceivedByAll, std::chrono::seconds(0));
    pane.controller.appendChatItemMainThread(first);
    EXPECT_EQ(pane.text().toStdString(), chatHeaderLine(*first, "(private)") + "hi\n");
}

TEST_F(ChatContent, WithoutAChatNothingIsSentAndTheFieldStillEmpties)
{
    Pane pane;
    pane.type(QStringLiteral("lost"));
    EXPECT_TRUE(pane.item.chatInputArea->chatInput->text().isEmpty());
    EXPECT_EQ(pane.item.messageCount(), 0);
    // Without a session a rebuild changes nothing.
    pane.controller.updateUsersMainThread();
    // The single entry is the one for everybody, which is there before any update.
    EXPECT_EQ(pane.receivers().count(), 1);
    EXPECT_TRUE(pane.item.chatInputArea->isEnabled());
}


// The header's two parts: the name on the client's colour, the time in it,
// underlined; the paragraph with one left tab stop and 2 points before.
TEST_F(ChatContent, HeadersAreInTheSendersColourForPublicAndPrivateMessages)
{
    Pane pane;
    // Both messages have the same sender and the same time, so only the change from public to
    // private makes the second one open a block.
    for (const int type : {int(ChatMessage::ReceivedByAll), int(ChatMessage::ReceivedPrivate)}) {
        auto m = message("ann", "text", type, std::chrono::seconds(0));
        pane.controller.appendChatItemMainThread(m);
    }
    const QColor colour = FFColor::colorForClientId(5);
    QTextDocument* document = pane.item.chatOutput->document();
    int headers = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!block.text().startsWith(QStringLiteral(" ann ")))
            continue;
        ++headers;
        ASSERT_EQ(block.blockFormat().tabPositions().size(), 1);
        EXPECT_EQ(block.blockFormat().tabPositions()[0].type, QTextOption::LeftTab);
        EXPECT_EQ(block.blockFormat().topMargin(), 2.0);
        const QTextCharFormat name = QTextCursor(block).charFormat();
        QTextCursor inName(block);
        // charFormat() describes the character before the cursor. One step right therefore reads
        // the first character of the name part, and the end of the block reads the last character
        // of the time.
        inName.movePosition(QTextCursor::Right);
        EXPECT_EQ(inName.charFormat().background().color(), colour) << name.background().color().name().toStdString();
        EXPECT_EQ(inName.charFormat().foreground().color(), QColor::fromRgbF(0.93, 0.93, 0.93));
        EXPECT_EQ(inName.charFormat().font().pointSizeF(), 10.0);
        QTextCursor inTime(block);
        inTime.movePosition(QTextCursor::EndOfBlock);
        EXPECT_EQ(inTime.charFormat().foreground().color(), colour);
        EXPECT_TRUE(inTime.charFormat().fontUnderline());
        // The message's own line has no header style.
        EXPECT_TRUE(block.next().blockFormat().tabPositions().isEmpty());
    }
    EXPECT_EQ(headers, 2);
    EXPECT_TRUE(pane.text().contains(QStringLiteral(" ann (private) \t")));
}

// Only http, https and mailto become anchors; a click opens through the
// desktop only for those.
TEST_F(ChatContent, WebLinksBecomeAnchorsAndOtherSchemesStayText)
{
    Pane pane;
    pane.controller.appendChatItemMainThread(message(
        "eve", "go http://k.example/x?a=1&b=2 or javascript:alert(1) or file:///etc/passwd", 0,
        std::chrono::seconds(0)));
    // Each entry is the link target, "=" and the visible text, so the expected string holds the
    // same address twice. It also shows that the "&" is kept in both.
    QStringList anchors;
    QTextDocument* document = pane.item.chatOutput->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                anchors << it.fragment().charFormat().anchorHref() + "=" + it.fragment().text();
    EXPECT_EQ(anchors, QStringList{QStringLiteral("http://k.example/x?a=1&b=2=http://k.example/x?a=1&b=2")});
    EXPECT_TRUE(pane.text().contains(QStringLiteral("javascript:alert(1) or file:///etc/passwd")));

    // What the view hands the desktop, for each scheme it might be asked.
    OpenedUrls opened;
    // With a handler set for each scheme, an address that gets through is recorded here and starts
    // no program on the desktop.
    for (const char* scheme : {"http", "javascript", "file"})
        QDesktopServices::setUrlHandler(scheme, &opened, "open");
    for (const char* url : {"http://k.example/x?a=1&b=2", "javascript:alert(1)", "file:///etc/passwd"})
        Q_EMIT pane.item.chatOutput->anchorClicked(QUrl(url));
    // The handlers are set for the whole process and point to a local object, so they must go
    // before it does.
    for (const char* scheme : {"http", "javascript", "file"})
        QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(opened.urls, QStringList{QStringLiteral("http://k.example/x?a=1&b=2")});
}

// The box grows with the text up to what leaves the history 72 points, and
// shrinks again once the text is sent.
TEST_F(ChatContent, TypingGrowsTheBoxWithinItsBoundAndSendingShrinksIt)
{
    // The duration is a static setting shared by all panes. With 0 the box does not pass through
    // intermediate heights, and the last line sets 250 for the tests that follow.
    ChatContentItem::setAnimationDuration(0);
    Pane pane;
    pane.item.resize(240, 300);
    pane.item.show();
    ASSERT_TRUE(processEventsUntil([&] { return pane.item.isVisible(); }));
    ChatInputArea& box = *pane.item.chatInputArea;
    const int start = box.height();
    EXPECT_GE(start, ChatInputArea::minimumHeight);
    RoundedTextField* field = box.chatInput;
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("a few words that wrap over more than one line of the field"));
    EXPECT_TRUE(processEventsUntil([&] { return box.height() > start; })) << box.height();
    // QRect::bottom() is top + height - 1, so in a pane 300 high the box ends at 299. The + 1 in
    // the next check has the same reason: the history ends directly above the box.
    EXPECT_EQ(box.geometry().bottom(), pane.item.height() - 1);
    EXPECT_EQ(pane.item.chatOutput->geometry().bottom() + 1, box.geometry().top());
    for (int i = 0; i < 20; ++i)
        QTest::keyClicks(field, QStringLiteral(" and more words to wrap"));
    EXPECT_TRUE(processEventsUntil([&] { return box.height() == 300 - 72; })) << box.height();
    // The box grew through wrapped lines alone; no line break entered the text.
    EXPECT_EQ(field->text().count(QLatin1Char('\n')), 0);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(processEventsUntil([&] { return box.height() < 300 - 72; })) << box.height();
    ChatContentItem::setAnimationDuration(250);
}

TEST_F(ChatContent, AReceiverWhoLeftFallsBackToEverybody)
{
    Pane pane;
    pane.item.updateReceiverList({{"ann", 4}, {"bob", 6}});
    pane.choose(6);
    // Client 6 was the chosen receiver and is missing from the new list. What remains is the entry
    // for everybody and ann.
    pane.item.updateReceiverList({{"ann", 4}});
    EXPECT_EQ(pane.receivers().currentData().toInt(), 0);
    EXPECT_EQ(pane.receivers().count(), 2);
}

// Typed text moves with the pane into a panel and back; a selection that
// no longer lies in the text is logged, not applied.
TEST_F(ChatContent, TypedTextSurvivesATearOutAndABadSelectionIsLogged)
{
    Pane pane;
    QWidget sideBar, panel;
    auto* column = new QVBoxLayout(&panel);
    pane.item.setParent(&sideBar);
    RoundedTextField* field = pane.item.chatInputArea->chatInput;
    field->setText(QStringLiteral("half a thought"));
    // The layout belongs to the panel, so adding the item takes it out of the side bar and makes
    // the panel its parent.
    column->addWidget(&pane.item);
    EXPECT_EQ(field->text(), QStringLiteral("half a thought"));
    // The cursor is checked only after the main loop has run its pending work. Position 14 is the
    // end of "half a thought".
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(field->textCursor().position(), 14);

    FSpace::Testing::LogCapture log;
    pane.item.chatInputArea->saveEditState();
    EXPECT_TRUE(field->text().isEmpty());
    // The kept text has 14 characters, so a selection starting at 20 lies outside it. The text
    // must still come back, and only the selection is dropped.
    pane.item.chatInputArea->savedSelection = {20, 3};
    pane.item.chatInputArea->restoreEditState();
    EXPECT_EQ(field->text(), QStringLiteral("half a thought"));
    ASSERT_TRUE(drainMainLoop());
    EXPECT_TRUE(log.contains("Saved selection (20 3) out of range in: half a thought")) << log.text();
    // Restored once: the kept text is gone.
    field->clear();
    pane.item.chatInputArea->restoreEditState();
    EXPECT_TRUE(field->text().isEmpty());
    // The item is a member of the pane and not allocated on its own. The panel is destroyed before
    // the pane and would delete the item as its child, so it is detached first.
    pane.item.setParent(nullptr);
}

}  // namespace

#include "chat_pane_test.moc"
