// The palaver program itself: its command line and its reaction to signals.

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

using PalaverTest::WaitFor;
using namespace std::chrono_literals;

namespace {

const QString kProfileKey = QStringLiteral("アプリケーション ウィザードで生成されたローカル アプリケーション");

struct CRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

CRun RunPalaver(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral(PALAVER_BIN), args);
    EXPECT_TRUE(process.waitForFinished(10000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

class SignalTest : public ::testing::TestWithParam<int>
{};

} // namespace

TEST(PalaverProgram, HelpVersionAndBadOptions)
{
    const CRun version = RunPalaver({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "palaver 1.0.0.1\n");
    const CRun help = RunPalaver({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: palaver"));
    const CRun bad = RunPalaver({"--client", "no-port"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("--client")) << bad.err.toStdString();
}

// A signal closes the program as closing its window does: exit status 0 and
// the workspace saved.
TEST_P(SignalTest, ClosesAndSavesTheSettings)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PALAVER_BIN), {"--server", "0"});
    ASSERT_TRUE(process.waitForStarted(5000));

    // The look is written back at start, once the main frame exists.
    const QString file = home.path() + "/" + kProfileKey + "/Palaver.conf";
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(file); }, 10s));
    ::kill(static_cast<pid_t>(process.processId()), GetParam());
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    QSettings settings(file, QSettings::IniFormat);
    EXPECT_EQ(settings.value("ApplicationLook").toInt(), 214);
    EXPECT_FALSE(settings.value("Workspace/State").toByteArray().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP));
