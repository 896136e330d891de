#include "res/elide.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

qsizetype CodePoints(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        count += text.at(i).isLowSurrogate() ? 0 : 1;
    return count;
}

} // namespace

// Short values stay whole; longer ones keep their two ends, kMaxQuotedCharacters code
// points in all, and no surrogate pair is split, whatever falls at the cuts.
TEST(ElideForMessage, QuotesAtMostTheBoundOfWholeCodePoints)
{
    const QString emoji = QStringLiteral("🎉");
    const QString a(kMaxQuotedCharacters, QLatin1Char('a'));
    const struct
    {
        const char *name;
        QString value;
        bool whole;
    } cases[] = {
        {"empty", QString(), true},
        {"at the bound", a, true},
        {"pairs at the bound", emoji.repeated(kMaxQuotedCharacters), true},
        {"one past", a + QLatin1Char('b'), false},
        {"pairs one past", emoji.repeated(kMaxQuotedCharacters + 1), false},
        {"pairs at odd cuts", QStringLiteral("x") + emoji.repeated(300), false},
        {"a megabyte", QString(1 << 20, QLatin1Char('9')), false},
        {"one base, a million marks", QStringLiteral("e") + QString(1000000, QChar(0x0301)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString quoted = ElideForMessage(c.value);
        if (c.whole) {
            EXPECT_EQ(quoted, c.value);
            continue;
        }
        EXPECT_EQ(CodePoints(quoted), kMaxQuotedCharacters);
        const qsizetype ellipsis = quoted.indexOf(QChar(0x2026));
        ASSERT_GT(ellipsis, 0);
        EXPECT_TRUE(c.value.startsWith(quoted.left(ellipsis)));
        EXPECT_TRUE(c.value.endsWith(quoted.mid(ellipsis + 1)));
        EXPECT_GT(quoted.size() - ellipsis - 1, 0);
        for (qsizetype i = 0; i < quoted.size(); ++i) {
            if (quoted.at(i).isHighSurrogate()) {
                EXPECT_TRUE(i + 1 < quoted.size() && quoted.at(i + 1).isLowSurrogate()) << i;
            }
            if (quoted.at(i).isLowSurrogate()) {
                EXPECT_TRUE(i > 0 && quoted.at(i - 1).isHighSurrogate()) << i;
            }
        }
    }
}
