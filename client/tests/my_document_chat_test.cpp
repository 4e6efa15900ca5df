// The document's chat, file board and whiteboard panes: made in the
// communication group's tabs, the chat given the joined session and its
// chat facade (own text typed in the pane comes back into it through the
// loopback session server), and both let go when the session ends.

#include "AbstractSessionController.h"
#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatInputArea.h"
#include "RoundedTextField.h"
#include "ExpandableTabElement.h"
#include "FOCChat.h"
#include "FileBoardController.h"
#include "SideBarCommunicationController.h"
#include "WhiteBoardController.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;

namespace {

class MyDocumentChat : public kmo_client_test::DocumentJoinTest {
protected:
    void SetUp() override
    {
        DocumentJoinTest::SetUp();
    }
    void TearDown() override
    {
        DocumentJoinTest::TearDown();
        kmo_bridge_test::releaseLayers(room);
    }

    // Chat texts travel on a data channel, which the server relays.
    FSpace::Server::LoopbackSessionChannels& channels = room.meetings.channels();
};

TEST_F(MyDocumentChat, TheCommunicationTabsHoldTheChatFileBoardAndWhiteboardPanes)
{
    MyDocument document;
    const MyDocumentWidgets& widgets = document.widgets();
    SideBarCommunicationController* communication = widgets.groups.communication;
    ASSERT_NE(widgets.chatController, nullptr);
    EXPECT_EQ(widgets.chatController->fullChatArea, communication->chatTabData->ContentView());
    EXPECT_EQ(widgets.chatController->chatController, communication);
    EXPECT_EQ(widgets.chatController->fullChatArea->chatInputArea->controller(), widgets.chatController);
    ASSERT_NE(widgets.fileBoardController, nullptr);
    EXPECT_EQ(widgets.fileBoardController->filesTabArea, communication->filesTabData->ContentView());
    // The interface texts title the upload button.
    EXPECT_EQ(widgets.fileBoardController->uploadButton->text().toStdString(), "Upload...");
    ASSERT_NE(widgets.whiteBoardController, nullptr);
    EXPECT_EQ(widgets.whiteBoardController->whiteboardTabArea, communication->whiteboardTabData->ContentView());
    // Nobody hands the boards a session.
    EXPECT_EQ(widgets.fileBoardController->session(), nullptr);
    EXPECT_EQ(widgets.chatController->session(), nullptr);
}

TEST_F(MyDocumentChat, TheJoinedSessionsChatShowsTypedTextAndIsLetGoOnClose)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    ChatController& chat = *document->widgets().chatController;
    const auto session = document->sessionController()->getSession();
    EXPECT_EQ(chat.session(), session);
    const std::shared_ptr<FOCChat> facade = document->sessionController()->getChatAdapter();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(chat.chat(), facade);
    EXPECT_EQ(facade->delegate(), chat.chatDelegate());

    RoundedTextField* field = chat.fullChatArea->chatInputArea->chatInput;
    QTest::keyClicks(field, QStringLiteral("hello <b>room</b>"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return chat.fullChatArea->messageCount() == 1; }));
    // To everybody, headed with the sender's own name on the sender's screen.
    EXPECT_TRUE(chat.fullChatArea->chatOutput->toPlainText().startsWith(QStringLiteral(" Ann Lee \t")))
        << chat.fullChatArea->chatOutput->toPlainText().toStdString();
    EXPECT_TRUE(chat.fullChatArea->chatOutput->toPlainText().endsWith(QStringLiteral("\nhello <b>room</b>\n")));

    document->close();
    EXPECT_EQ(chat.session(), nullptr);
    EXPECT_EQ(chat.chat(), nullptr);
}

}  // namespace
