/*
 * Checks two helpers, one that turns a rectangle's y over within a given height and one that
 * builds an escaped HTML link.
 */
#include "ClientText.h"

#include <gtest/gtest.h>

using namespace FSpace::Client;

namespace {

// The new y is height - y - rectangle height: 100 - 0 - 20 = 80. A rectangle that sticks out gives
// a negative y, 50 - 40 - 30 = -20, and is not clamped, so that flipping twice returns the
// original.
TEST(FlipRect, YIsMeasuredFromTheOtherEdge)
{
    struct Case {
        double height;
        SbRect in;
        SbRect out;
    };
    const Case cases[] = {
        {100, {0, 0, 10, 20}, {0, 80, 10, 20}},
        {100, {5, 80, 10, 20}, {5, 0, 10, 20}},
        {253, {1.5, 10.25, 40, 0}, {1.5, 242.75, 40, 0}},
        {50, {0, 40, 10, 30}, {0, -20, 10, 30}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flipRectYAxis(c.height, c.in), c.out) << c.in.y;
        EXPECT_EQ(flipRectYAxis(c.height, flipRectYAxis(c.height, c.in)), c.in);
    }
}

TEST(Hyperlink, TextAndUrlAreEscaped)
{
    // Without a text there is no link, even with an address. An empty text still gives an anchor.
    EXPECT_EQ(hyperlinkFromString(std::nullopt, "https://x"), "");
    EXPECT_EQ(hyperlinkFromString(std::nullopt, std::nullopt), "");
    EXPECT_EQ(hyperlinkFromString("<&>", std::nullopt), "&lt;&amp;&gt;");
    EXPECT_EQ(hyperlinkFromString("plain", std::nullopt), "plain");
    EXPECT_EQ(hyperlinkFromString("<&>", "https://k.example/?a=1&b=\"2\""),
              "<a href=\"https://k.example/?a=1&amp;b=&quot;2&quot;\" "
              "style=\"color:#0000ff; text-decoration:underline;\">&lt;&amp;&gt;</a>");
    EXPECT_EQ(hyperlinkFromString("", "u"),
              "<a href=\"u\" style=\"color:#0000ff; text-decoration:underline;\"></a>");
}

}  // namespace
