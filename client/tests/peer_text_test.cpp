// Text from other participants on the offscreen platform: whatever a name
// holds, the video cell's bar and its tooltip, the pop-up panel and the
// helper they share show it literally, and markup in it loads nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>

#include <cctype>
#include <ostream>
#include <string>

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

TEST(PeerText, AnEmptyTooltipStaysEmptySoNoneIsShown)
{
    EXPECT_TRUE(PeerText::toolTip(QString()).isEmpty());
}

TEST(PeerText, InvalidUtf8BecomesReplacementCharacters)
{
    const QString text = PeerText::fromPeer(std::string("Eve\xff", 4));
    EXPECT_EQ(text, QString::fromUtf8("Eve\xEF\xBF\xBD"));
}

}  // namespace
