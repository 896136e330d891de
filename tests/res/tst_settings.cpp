#include "res/settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QVariant>

#include <functional>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { QSettings().clear(); }
    void TearDown() override { QSettings().clear(); }

    static QByteArray FileText()
    {
        QFile file(Settings::FileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

// What the program writes lands under the groups and keys it always had, in the same
// words: a profile written by an earlier version reads the same, and the other way round.
TEST_F(SettingsTest, TheFileKeepsItsGroupsKeysAndValues)
{
    Settings::SetApplicationLook(ID_LOOK_OFFICE_XP);
    Settings::SetRecentFiles({"/a/one.html", "/b/two.html", "/c.html", "/d.html"});
    Settings::SetRecentFiles({"/a/one.html", "/b/two.html"}); // File3 and File4 go
    Settings::SetOptions({false, true, Settings::COptions::Fade});
    Settings::SetWorkspace({QByteArray("geometry"), QByteArray("state")});
    {
        QSettings profile;
        Settings::SetToolbars(profile, {QStringLiteral("57600 0 57601:3"),
                                        {{0, QStringLiteral("Work"), QStringLiteral("57600")},
                                         {4, QStringLiteral("x y"), QString()}}});
    }
    EXPECT_EQ(FileText().toStdString(), "[General]\n"
                                        "ApplicationLook=211\n"
                                        "\n"
                                        "[Options]\n"
                                        "MenuAnimation=2\n"
                                        "MenuShadows=false\n"
                                        "TextLabels=true\n"
                                        "\n"
                                        "[Recent%20File%20List]\n"
                                        "File1=/a/one.html\n"
                                        "File2=/b/two.html\n"
                                        "\n"
                                        "[Toolbars]\n"
                                        "Standard=57600 0 57601:3\n"
                                        "UserToolbars\\1\\Buttons=57600\n"
                                        "UserToolbars\\1\\Name=Work\n"
                                        "UserToolbars\\1\\Slot=0\n"
                                        "UserToolbars\\2\\Buttons=\n"
                                        "UserToolbars\\2\\Name=x y\n"
                                        "UserToolbars\\2\\Slot=4\n"
                                        "UserToolbars\\size=2\n"
                                        "\n"
                                        "[Workspace]\n"
                                        "Geometry=@ByteArray(geometry)\n"
                                        "State=@ByteArray(state)\n");

    // Written a second time, the toolbars replace the whole group.
    {
        QSettings profile;
        Settings::SetToolbars(profile, {QStringLiteral("57600"), {}});
        EXPECT_EQ(profile.value("Toolbars/UserToolbars/size").toInt(), 0);
        EXPECT_FALSE(profile.contains("Toolbars/UserToolbars/1/Slot"));
    }
    EXPECT_EQ(Settings::RecentFiles(), QStringList({"/a/one.html", "/b/two.html"}));
    EXPECT_EQ(Settings::ApplicationLook(), ID_LOOK_OFFICE_XP);
}

// Each entry read as stored, or as its default when it is missing or damaged.
TEST_F(SettingsTest, MissingAndDamagedEntriesReadAsTheirDefaults)
{
    struct Row
    {
        const char *key;
        QVariant stored; // invalid: missing
        std::function<QVariant()> read;
        QVariant expected;
    };
    const auto look = [] { return QVariant(Settings::ApplicationLook()); };
    const auto timeout = [] { return QVariant(qlonglong(Settings::ConnectTimeout().count())); };
    const auto lines = [] { return QVariant(Settings::ScrollbackLines()); };
    const auto history = [] { return QVariant(Settings::HistoryLines()); };
    const auto animation = [] { return QVariant(Settings::Options().m_menuAnimation); };
    const auto shadows = [] { return QVariant(Settings::Options().m_menuShadows); };
    const auto labels = [] { return QVariant(Settings::Options().m_textLabels); };
    const auto encoding = [] { return QVariant(Settings::WireEncoding()); };
    const auto folder = [] { return QVariant(Settings::LogFolder()); };
    const auto notifications = [] { return QVariant(Settings::Notifications()); };
    const Row rows[] = {
        {"ApplicationLook", {}, look, 214},
        {"ApplicationLook", 999, look, 999}, // kept: the frame falls back on its own
        {"ApplicationLook", "blue", look, 214},
        {"ApplicationLook", "4294967506", look, 214}, // 2^32 + 210: no int, not look 210
        {"ApplicationLook", " 215 ", look, 215},
        {"ConnectTimeout", {}, timeout, 15},
        {"ConnectTimeout", "7", timeout, 7},
        {"ConnectTimeout", 0, timeout, 15},
        {"ConnectTimeout", -3, timeout, 15},
        {"ConnectTimeout", "soon", timeout, 15},
        {"ConnectTimeout", "1", timeout, 1},
        {"ConnectTimeout", "3600", timeout, 3600},
        {"ConnectTimeout", "3601", timeout, 15},
        {"ConnectTimeout", "4294967326", timeout, 15},  // 2^32 + 30
        {"ConnectTimeout", "-4294967286", timeout, 15}, // -(2^32) + 10
        {"ScrollbackLines", {}, lines, 100000},
        {"ScrollbackLines", 0, lines, 0}, // no bound
        {"ScrollbackLines", "250", lines, 250},
        {"ScrollbackLines", -1, lines, 100000},
        {"ScrollbackLines", "many", lines, 100000},
        {"ScrollbackLines", "10000000", lines, 10000000},
        {"ScrollbackLines", "10000001", lines, 100000},
        {"ScrollbackLines", "99999999999", lines, 100000},
        {"ScrollbackLines", "99999999999999999999", lines, 100000}, // past 64 bits too
        {"ScrollbackLines", "-99999999999", lines, 100000},
        {"ScrollbackLines", "2.5", lines, 100000},
        {"HistoryLines", {}, history, 0},
        {"HistoryLines", "500", history, 500},
        {"HistoryLines", -1, history, 0},
        {"HistoryLines", "10000001", history, 0},
        {"HistoryLines", "all", history, 0},
        {"Options/MenuAnimation", {}, animation, 0},
        {"Options/MenuAnimation", 1, animation, 1},
        {"Options/MenuAnimation", 3, animation, 0},
        {"Options/MenuAnimation", -1, animation, 0},
        {"Options/MenuAnimation", "fade", animation, 0},
        {"Options/MenuAnimation", "2", animation, 2},
        {"Options/MenuAnimation", "4294967297", animation, 0}, // 2^32 + 1
        {"Options/MenuShadows", {}, shadows, true},
        {"Options/MenuShadows", "false", shadows, false},
        {"Options/TextLabels", {}, labels, false},
        {"Options/TextLabels", "true", labels, true},
        {"WireEncoding", {}, encoding, QString()},
        {"WireEncoding", "CP932", encoding, "CP932"},
        {"LogFolder", {}, folder, QString()},
        {"LogFolder", "/var/tmp/logs", folder, "/var/tmp/logs"},
        {"Notifications", {}, notifications, true},
        {"Notifications", "false", notifications, false},
        {"Notifications", 0, notifications, false},
        {"Notifications", "true", notifications, true},
        {"Notifications", "off", notifications, true}, // no truth value
    };
    for (const Row &row : rows) {
        QSettings().clear();
        if (row.stored.isValid())
            QSettings().setValue(row.key, row.stored);
        EXPECT_EQ(row.read(), row.expected)
            << row.key << " = " << row.stored.toString().toStdString();
    }
}

// Empty recent-file entries are skipped; so many user toolbar entries are read whatever
// number a damaged profile claims, and a slot that is no number, or none an int holds,
// reads as none.
TEST_F(SettingsTest, DamagedListsAreReadWithinBounds)
{
    {
        QSettings profile;
        profile.setValue("Recent File List/File1", QString());
        profile.setValue("Recent File List/File2", "/kept.html");
        profile.setValue("Recent File List/File5", "/never.html");
        profile.setValue("Toolbars/UserToolbars/size", 1000000);
        profile.setValue("Toolbars/UserToolbars/1/Slot", "first");
        profile.setValue("Toolbars/UserToolbars/1/Name", "名前");
        profile.setValue("Toolbars/UserToolbars/2/Slot", 3);
        profile.setValue("Toolbars/UserToolbars/3/Slot", "4294967299"); // 2^32 + 3
    }
    EXPECT_EQ(Settings::RecentFiles(), QStringList{"/kept.html"});

    QSettings profile;
    const Settings::CToolbars toolbars = Settings::Toolbars(profile);
    EXPECT_FALSE(toolbars.m_standard.has_value());
    ASSERT_EQ(toolbars.m_user.size(), std::size_t(Settings::kMaxUserToolbarEntries));
    EXPECT_EQ(toolbars.m_user[0].m_slot, -1);
    EXPECT_EQ(toolbars.m_user[0].m_name, "名前");
    EXPECT_EQ(toolbars.m_user[1].m_slot, 3);
    EXPECT_EQ(toolbars.m_user[2].m_slot, -1);
    EXPECT_EQ(toolbars.m_user[3].m_slot, -1);
}
