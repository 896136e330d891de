// The room key made from a passphrase on a thread of its own and handed to the thread of its
// context.

#include "conversation/roomkeymaker.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QObject>

#include <optional>
#include <string>

using namespace PalaverTest;

// The key is made off the user-interface thread and handed back to it; a maker that goes
// while it works waits for it, and its answer is never given.
TEST(RoomKeyMaker, MakesTheKeyOffThisThreadOrDropsItsAnswer)
{
    QObject context;
    std::optional<std::string> hex;
    CRoomKeyMaker maker;
    std::string text = "合言葉";
    maker.Make(CPassphrase(text), &context,
               [&hex](std::optional<CChat::CRoomKey> key, const QString &failure) {
                   EXPECT_TRUE(failure.isEmpty());
                   ASSERT_TRUE(key);
                   hex = key->Hex();
               });
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(PumpUntil([&] { return hex.has_value(); }));
    EXPECT_EQ(*hex, CChat::CRoomKey::Derive("合言葉").Hex());

    // As a window holds its maker, and closes while its key is being made.
    struct CWindow : QObject
    {
        CRoomKeyMaker m_maker;
    };
    bool answered = false;
    {
        CWindow window;
        std::string other = "another";
        window.m_maker.Make(
            CPassphrase(other), &window,
            [&answered](std::optional<CChat::CRoomKey>, const QString &) { answered = true; });
    }
    PumpFor(50ms);
    EXPECT_FALSE(answered);
}
