// The palaver program itself: its command line and its reaction to signals.

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using PalaverTest::WaitFor;
using namespace std::chrono_literals;

namespace {

const QString kProfileKey =
    QStringLiteral("アプリケーション ウィザードで生成されたローカル アプリケーション");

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
{
};

// A palaver offscreen with settings of its own.
class CProgram
{
public:
    CProgram()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", m_home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
    }

    ~CProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    /// Descriptors the program may hold, soft and hard, set before it starts.
    void LimitDescriptors(rlim_t count)
    {
        m_process.setChildProcessModifier([count] {
            const rlimit limit{count, count};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
    }

    bool Start(const QStringList &args)
    {
        m_process.start(QStringLiteral(PALAVER_BIN), args);
        return m_process.waitForStarted(5000);
    }

    pid_t Pid() const { return static_cast<pid_t>(m_process.processId()); }
    bool Running() const { return m_process.state() == QProcess::Running; }
    QProcess &Process() { return m_process; }
    QString SettingsFile() const { return m_home.path() + "/" + kProfileKey + "/Palaver.conf"; }

    int OpenDescriptors() const
    {
        return QDir(QStringLiteral("/proc/%1/fd").arg(Pid()))
            .entryList(QDir::NoDotAndDotDot | QDir::System)
            .size();
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
};

// A loopback port that was free a moment ago.
quint16 FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A raw loopback connection: -1 if refused.
int Connect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

bool SendFrame(int fd, const std::string &payload)
{
    std::string frame(4, '\0');
    const auto length = static_cast<quint32>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    frame += payload;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
}

// Whatever arrives on fd within timeoutMs.
std::string Receive(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    std::string bytes;
    if (::poll(&entry, 1, timeoutMs) == 1) {
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            bytes.assign(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void ExpectClosedCleanly(CProgram &program)
{
    ASSERT_TRUE(program.Process().waitForFinished(5000)) << "no exit after the signal";
    EXPECT_EQ(program.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.Process().exitCode(), 0);
    QSettings settings(program.SettingsFile(), QSettings::IniFormat);
    EXPECT_FALSE(settings.value("Workspace/State").toByteArray().isEmpty())
        << "workspace not saved";
}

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

// The command line is answered before a display is opened, whatever Qt's options among
// it name; a program started with Qt's options runs as it does without them.
TEST(PalaverProgram, TakesQtsOwnOptions)
{
    const CRun version = RunPalaver({"-platform", "no-such-platform", "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "palaver 1.0.0.1\n");
    const CRun bad =
        RunPalaver({"-style=Fusion", "-platform", "no-such-platform", "--server", "x"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("--server: not a port number: x")) << bad.err.toStdString();

    CProgram program;
    ASSERT_TRUE(program.Start({"-style", "Fusion", "-platform", "offscreen", "--server", "0"}));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(program.SettingsFile()); }, 10s));
    ASSERT_TRUE(program.Running());
    ::kill(program.Pid(), SIGTERM);
    ExpectClosedCleanly(program);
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

// The start-up box that says a file cannot be opened holds the program until it
// is answered; a quit signal ends it, and the program, as it would any other time.
struct CStartUpBoxCase
{
    const char *name;
    int signal;
};

void PrintTo(const CStartUpBoxCase &c, std::ostream *os)
{
    *os << c.name << " " << c.signal;
}

class StartUpBoxTest : public ::testing::TestWithParam<CStartUpBoxCase>
{
};

TEST_P(StartUpBoxTest, ASignalEndsTheBoxAndTheProgram)
{
    QTemporaryDir files;
    const QString name = QString::fromLatin1(GetParam().name);
    const QString path = files.path() + "/" + name;
    if (name == "junk.html") {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray junk(64 * 1024, '\0');
        for (int i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<char>((i * 7919 + 13) % 251);
        file.write(junk);
    } else if (name == "large.html") {
        // Sparse: over the size a conversation may have, without the disk space.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(257) * 1024 * 1024));
    }

    CProgram program;
    ASSERT_TRUE(program.Start({path}));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(program.SettingsFile()); }, 10s));
    // The box holds it: without the signal it would stay.
    EXPECT_FALSE(program.Process().waitForFinished(500));
    ASSERT_TRUE(program.Running());
    ::kill(program.Pid(), GetParam().signal);
    ExpectClosedCleanly(program);
}

INSTANTIATE_TEST_SUITE_P(Files,
                         StartUpBoxTest,
                         ::testing::Values(CStartUpBoxCase{"missing.html", SIGTERM},
                                           CStartUpBoxCase{"missing.html", SIGINT},
                                           CStartUpBoxCase{"missing.html", SIGHUP},
                                           CStartUpBoxCase{"junk.html", SIGTERM},
                                           CStartUpBoxCase{"junk.html", SIGHUP},
                                           CStartUpBoxCase{"large.html", SIGINT},
                                           CStartUpBoxCase{"large.html", SIGTERM}),
                         [](const ::testing::TestParamInfo<CStartUpBoxCase> &info) {
                             std::string name = info.param.name;
                             name = name.substr(0, name.find('.'));
                             return name + "_" + std::to_string(info.param.signal);
                         });

// A server window with more connections waiting than it has descriptors: it
// goes on, accepts again once they close, and still quits on a signal.
TEST(PalaverProgram, RunningOutOfDescriptorsPausesAccepting)
{
    constexpr rlim_t kLimit = 64;
    const quint16 port = FreePort();
    CProgram program;
    program.LimitDescriptors(kLimit);
    // The window's lines are read back from its conversation log.
    const QString logs = QFileInfo(program.SettingsFile()).path() + "/logs";
    {
        QSettings settings(program.SettingsFile(), QSettings::IniFormat);
        settings.setValue("LogFolder", logs);
    }
    ASSERT_TRUE(program.Start({"--server", QString::number(port)}));
    int probe = -1;
    ASSERT_TRUE(WaitFor([&] { return (probe = Connect(port)) >= 0; }, 10s));
    ::close(probe);

    // The kernel completes every handshake; the window accepts until it runs out.
    std::vector<int> peers;
    for (int i = 0; i < 100; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
    }
    // Accepting stops short of the last few descriptors, which the window keeps for itself.
    // Each accept is a line in the window and its log, slow under a sanitizer on a busy machine.
    ASSERT_TRUE(WaitFor([&] { return program.OpenDescriptors() >= int(kLimit) - 20; }, 30s))
        << program.OpenDescriptors() << " descriptors open";
    EXPECT_FALSE(program.Process().waitForFinished(1500));
    ASSERT_TRUE(program.Running());
    const auto logText = [&] {
        QString all;
        for (const QFileInfo &file : QDir(logs).entryInfoList(QDir::Files)) {
            QFile log(file.filePath());
            if (log.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(log.readAll());
        }
        return all;
    };
    ASSERT_TRUE(WaitFor([&] { return logText().contains("Too many open files"); }, 10s))
        << "the window did not say that it ran out: " << logText().right(300).toStdString();
    EXPECT_EQ(logText().count("Too many open files"), 1);
    for (int fd : peers)
        ::close(fd);

    // Accepting again: a frame from one new peer reaches the other.
    const int a = Connect(port);
    const int b = Connect(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string received;
    for (int i = 0; i < 100 && received.empty(); ++i) {
        ASSERT_TRUE(SendFrame(a, "hello"));
        received = Receive(b, 100);
    }
    EXPECT_NE(received.find("hello"), std::string::npos)
        << "no relay after the descriptors came back";
    ::close(a);
    ::close(b);

    ::kill(program.Pid(), SIGTERM);
    ExpectClosedCleanly(program);
}
