// The status dialog's rows and value texts.

#include <gtest/gtest.h>

#include "AgentStatusView.h"

namespace FSpace {
namespace {

TEST(AgentStatusView, RowsFromTheTopAndValuesBesideTheWidestLabel)
{
    // The second label is the widest, so the values' left edge cannot come from the first row by
    // chance.
    const AgentStatusLayout layout = agentStatusLayout(400, 160, {70, 90, 60, 50}, {17, 17, 17, 17}, 17);
    // The first row starts 12 from the top and each next one 17 + 8 = 25 lower.
    const int tops[] = {12, 37, 62, 87};
    for (size_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(layout.labels[row].x, 16);
        EXPECT_EQ(layout.labels[row].y, tops[row]);
        EXPECT_EQ(layout.labels[row].height, 17);
        // x is 90 + 32 = 122 and the width 400 - 90 - 48 = 262.
        EXPECT_EQ(layout.values[row], (AgentRect{122, tops[row], 262, 17}));
    }
    EXPECT_EQ(layout.labels[1].width, 90);

    // Taller value fields: the labels keep to the first field's top row,
    // the values step by their own height.
    const AgentStatusLayout tall = agentStatusLayout(400, 160, {40, 40, 40, 40}, {17, 17, 17, 17}, 21);
    // Label and field share their lower edge in the first row: 12 + 21 = 33 and 16 + 17 = 33.
    EXPECT_EQ(tall.labels[0].y, 16);
    EXPECT_EQ(tall.values[0].y, 12);
    EXPECT_EQ(tall.values[1].y, 41);
    // The tops meet at 41 only in this row: labels step by 25 from 16, values by 29 from 12.
    EXPECT_EQ(tall.labels[1].y, 41);
}

TEST(AgentStatusView, ValueTexts)
{
    // Marks each key with brackets, so a text taken from the bundle cannot be mistaken for a bare
    // key.
    const auto bundle = [](const std::string& key) { return "<" + key + ">"; };
    OKRServiceInfo online;
    online.status = 0;
    online.server = "s1";
    online.registration = "desk-7";
    online.version = "15.2.1";
    online.subProcessRunning = true;
    online.subProcessUser = "root";
    AgentStatusTexts texts;
    agentFillStatus(texts, "StatusOnline", &online, bundle);
    EXPECT_EQ(texts.status, "StatusOnline  (s1)");
    // The user name is left out for root and appears below for anna.
    EXPECT_EQ(texts.client, "<StateRunning>");
    EXPECT_EQ(texts.registration, "desk-7");
    EXPECT_EQ(texts.version, "15.2.1");

    OKRServiceInfo paused = online;
    paused.status = 2;
    paused.subProcessUser = "anna";
    agentFillStatus(texts, "StatusPaused", &paused, bundle);
    // The server is added for status 0 only, though this copy still holds "s1".
    EXPECT_EQ(texts.status, "StatusPaused");
    EXPECT_EQ(texts.client, "<StateRunning> (anna)");
    paused.subProcessRunning = false;
    agentFillStatus(texts, "StatusPaused", &paused, bundle);
    // The user is still set to anna but not shown, as no client is running.
    EXPECT_EQ(texts.client, "<StateNotRunning>");

    // A failed poll keeps version and registration.
    agentFillStatus(texts, "StatusOffline", nullptr, bundle);
    EXPECT_EQ(texts.status, "StatusOffline");
    EXPECT_EQ(texts.client, "<StateNotRunning>");
    EXPECT_EQ(texts.registration, "desk-7");
    EXPECT_EQ(texts.version, "15.2.1");
}

}  // namespace
}  // namespace FSpace
