// Text from other participants on the offscreen platform: whatever a name
// holds, the video cell's bar and its tooltip, the chat's receiver list, the
// pop-up panel, a message box's informative text and the helper they share
// show it literally, and markup in it loads nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QToolTip>

#include <cctype>
#include <ostream>
#include <string>

#include "ChatController.h"
#include "ChatInputArea.h"
#include "ClientTestKit.h"
#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FFNotificationView.h"
#include "PeerText.h"
#include "VideoOutputView.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

namespace {

// What a label shows of its text: auto-format labels, tooltips among them,
// read text that looks like markup as rich text.
QString shown(const QLabel& label)
{
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    if (!rich)
        return label.text();
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

// The tooltip label Qt shows now; none while no tooltip is up.
QLabel* tooltipLabel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
            return qobject_cast<QLabel*>(widget);
    return nullptr;
}

struct Name {
    const char* what;
    const char* text;
};
void PrintTo(const Name& name, std::ostream* out) { *out << name.what; }

// Each one is read as markup by an auto-format label. No image path exists.
const Name kNames[] = {
    {"image", "<img src=\"/nonexistent/kmo-peer-text.png\">"},
    {"bold", "<b>Eve</b>"},
    {"table", "<table><tr><td>Eve</td></tr></table>"},
    {"entity", "Eve &amp; <i>Mallory</i>"},
    {"qt tag", "<qt>Eve"},
    {"spaces and a break", "<b>Eve</b>   &nbsp; Mallory\nand  Trent"},
};

class PeerTextShown : public ::testing::TestWithParam<Name> {
protected:
    void SetUp() override { Client::Testing::qtTestApp(); }
    void TearDown() override
    {
        QToolTip::hideText();
        FFNotificationCenter::closeNotificationPanels();
        processPendingEvents();
    }
};

TEST_P(PeerTextShown, TheHelperKeepsTheTextLiteral)
{
    const QString name = QString::fromUtf8(GetParam().text);
    QLabel label;
    label.setTextFormat(Qt::RichText);
    PeerText::setLabel(label, name);
    EXPECT_EQ(shown(label), name);
    QLabel tip;
    tip.setText(PeerText::toolTip(name));
    EXPECT_EQ(shown(tip), name);
    EXPECT_EQ(PeerText::fromPeer(GetParam().text), name);
}

TEST_P(PeerTextShown, TheVideoCellsBarAndTooltipShowTheNameAsWritten)
{
    const QString name = QString::fromUtf8(GetParam().text);
    VideoOutputView cell(QRect(0, 0, 640, 480), QSizeF(640, 480), 0);
    cell.setInfo(name);
    cell.show();
    QLabel* bar = cell.infoField();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(shown(*bar), name);

    // Hovering the bar raises Qt's own tooltip.
    const QPoint at = bar->rect().center();
    QHelpEvent hover(QEvent::ToolTip, at, bar->mapToGlobal(at));
    QApplication::sendEvent(bar, &hover);
    ASSERT_TRUE(processEventsUntil([] { return tooltipLabel() != nullptr; }));
    EXPECT_EQ(shown(*tooltipLabel()), name);
}

TEST_P(PeerTextShown, TheChatReceiverListShowsTheNameAsWritten)
{
    const QString name = QString::fromUtf8(GetParam().text);
    ChatInputArea area;
    area.updateReceiverList({{GetParam().text, 7}});
    auto* receivers = area.findChild<QComboBox*>(QStringLiteral("sendOptions"));
    ASSERT_NE(receivers, nullptr);
    const int at = receivers->findData(7);
    ASSERT_GE(at, 0);
    EXPECT_EQ(receivers->itemText(at), name);
}

// A message box reads its informative text as markup, and opens links in it.
TEST_P(PeerTextShown, AMessageBoxShowsTheNameAsWritten)
{
    const QString line = QStringLiteral("The planned session \"") + QString::fromUtf8(GetParam().text) + "\"";
    QMessageBox box;
    box.setInformativeText(PeerText::markup(line));
    auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(shown(*informative), line);
}

TEST_P(PeerTextShown, ThePopUpPanelShowsALogLineAsWritten)
{
    const QString line = QStringLiteral("Started sharing ") + QString::fromUtf8(GetParam().text);
    FFNotificationCenter::show(line, nullptr);
    ASSERT_NE(FFNotificationCenter::panel(), nullptr);
    EXPECT_EQ(FFNotificationCenter::panel()->view()->message(), line);
}

INSTANTIATE_TEST_SUITE_P(Names, PeerTextShown, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<Name>& info) {
                             std::string id;
                             for (const char* c = info.param.what; *c; ++c)
                                 id += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return id;
                         });

TEST(PeerText, AnEmptyTooltipOrInformativeTextStaysEmptySoNoneIsShown)
{
    EXPECT_TRUE(PeerText::toolTip(QString()).isEmpty());
    EXPECT_TRUE(PeerText::markup(QString()).isEmpty());
}

TEST(PeerText, InvalidUtf8BecomesReplacementCharacters)
{
    const QString text = PeerText::fromPeer(std::string("Eve\xff", 4));
    EXPECT_EQ(text, QString::fromUtf8("Eve\xEF\xBF\xBD"));
}

}  // namespace
