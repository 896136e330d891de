// The palaver program started where it has no display: it says so and ends with exit
// status 1, as its manual page says, instead of being aborted by the toolkit.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <string>

namespace {

struct CNoDisplayCase
{
    const char *m_name;
    // Set on top of an environment without DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
    // and XDG_SESSION_TYPE.
    std::vector<std::pair<QString, QString>> m_env;
};

void PrintTo(const CNoDisplayCase &c, std::ostream *out)
{
    *out << c.m_name;
}

class NoDisplayTest : public ::testing::TestWithParam<CNoDisplayCase>
{
};

TEST_P(NoDisplayTest, SaysSoAndExitsWithStatusOne)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    // A runtime folder of its own, with no Wayland socket in it.
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    for (const auto &[name, value] : GetParam().m_env)
        env.insert(name, value);
    if (env.contains("DISPLAY")) {
        const QString display = env.value("DISPLAY");
        if (QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1)))
            GTEST_SKIP() << "an X server listens on " << display.toStdString();
    }

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PALAVER_BIN), QStringList{});
    ASSERT_TRUE(process.waitForFinished(20000));
    const std::string err = QString::fromUtf8(process.readAllStandardError()).toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(process.exitCode(), 1) << err;
    EXPECT_NE(err.find("palaver: "), std::string::npos) << err;
    EXPECT_NE(err.find("display"), std::string::npos) << err;
    EXPECT_EQ(err.find("Reinstalling"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Environments,
    NoDisplayTest,
    ::testing::Values(CNoDisplayCase{"Nothing", {}},
                      // Named, but no server there.
                      CNoDisplayCase{"UnreachableX11", {{"DISPLAY", ":87"}}},
                      CNoDisplayCase{"WaylandWithoutSocket", {{"QT_QPA_PLATFORM", "wayland"}}},
                      CNoDisplayCase{"WaylandSession", {{"XDG_SESSION_TYPE", "wayland"}}}),
    [](const ::testing::TestParamInfo<CNoDisplayCase> &info) {
        return std::string(info.param.m_name);
    });

} // namespace
