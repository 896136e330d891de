#include "shell/notifier.h"

#include "chat/server.h"
#include "conversation/palaverdocclient.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/mdichild.h"
#include "shell/app.h"
#include "shell/mainframe.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QWidget>

#include <mutex>

#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <vector>

using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The notification service, as far as Notify goes: it keeps what each call carried.
class CFakeNotifications : public QDBusVirtualObject
{
public:
    struct CCall
    {
        QString m_app, m_summary, m_body;
    };

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() == kService &&
            message.member() == QLatin1String("GetCapabilities")) {
            std::lock_guard lock(m_mutex);
            connection.send(message.createReply(QVariant::fromValue(m_capabilities)));
            return true;
        }
        if (message.interface() != kService || message.member() != QLatin1String("Notify"))
            return false;
        const QVariantList args = message.arguments();
        std::lock_guard lock(m_mutex);
        if (args.size() == 8)
            m_calls.push_back({args[0].toString(), args[3].toString(), args[4].toString()});
        connection.send(message.createReply(QVariant::fromValue(uint(m_calls.size()))));
        return true;
    }

    std::vector<CCall> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    void SetCapabilities(const QStringList &capabilities)
    {
        std::lock_guard lock(m_mutex);
        m_capabilities = capabilities;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CCall> m_calls;
    QStringList m_capabilities{QStringLiteral("body")};
};

// Counts the warnings printed while it lives.
class CWarningCounter
{
public:
    CWarningCounter() { s_count = 0, s_previous = qInstallMessageHandler(&Handle); }
    ~CWarningCounter() { qInstallMessageHandler(s_previous); }
    int Count() const { return s_count; }

private:
    static void Handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtWarningMsg)
            ++s_count;
        s_previous(type, context, text);
    }
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

// A session bus of the test's own with a fake notification service on it; the program's
// notifier talks to it over a connection of its own.
class NotifierTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_daemon = new QProcess;
        // The bus goes with the test, however the test ends.
        s_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        s_daemon->start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--print-address"),
                         QStringLiteral("--nofork")});
        ASSERT_TRUE(s_daemon->waitForStarted(5000)) << "dbus-daemon: see tools/deps.txt";
        QByteArray address;
        for (int i = 0; i < 50 && !address.contains('\n'); ++i) {
            s_daemon->waitForReadyRead(100);
            address += s_daemon->readAllStandardOutput();
        }
        s_address = QString::fromUtf8(address.trimmed());
        ASSERT_FALSE(s_address.isEmpty());
        QDBusConnection service = QDBusConnection::connectToBus(s_address, "service");
        ASSERT_TRUE(service.isConnected());
        s_fake = new CFakeNotifications;
        ASSERT_TRUE(service.registerVirtualObject(kPath, s_fake));
        ASSERT_TRUE(service.registerService(kService));
        ASSERT_TRUE(QDBusConnection::connectToBus(s_address, "program").isConnected());
    }

    static void TearDownTestSuite()
    {
        QDBusConnection::disconnectFromBus("program");
        QDBusConnection::disconnectFromBus("service");
        delete s_fake;
        s_fake = nullptr;
        if (s_daemon) {
            s_daemon->kill(); // its pid, SIGKILL
            s_daemon->waitForFinished(5000);
            delete s_daemon;
            s_daemon = nullptr;
        }
    }

    void SetUp() override
    {
        ASSERT_NE(s_fake, nullptr);
        ASSERT_TRUE(m_app.InitInstance());
        m_frame = m_app.MainFrame();
        m_frame->Notifier()->UseBus(QDBusConnection("program"));
        m_server = qobject_cast<CPalaverDocServer *>(m_app.OpenServer(0));
        ASSERT_NE(m_server, nullptr);
        ASSERT_TRUE(PumpUntil([this] { return m_server->GetListeningPort() != 0; }));
        m_before = s_fake->Calls().size();
    }

    void TearDown() override
    {
        QSettings().clear();
        m_frame->close();
        PumpFor(20ms);
    }

    CPalaverDocClient *OpenClient(CPalaverDocServer *server = nullptr)
    {
        server = server ? server : m_server;
        auto *client = qobject_cast<CPalaverDocClient *>(m_app.OpenClient(
            QStringLiteral("127.0.0.1"), QString::number(server->GetListeningPort())));
        const int accepted = server->GetView()->toPlainText().count(QStringLiteral(">Accept"));
        EXPECT_TRUE(PumpUntil([&] {
            return server->GetView()->toPlainText().count(QStringLiteral(">Accept")) > accepted;
        }));
        return client;
    }

    // A peer of the server's room says text, and every window of clients shows it.
    void Relay(CPalaverDocServer *server,
               const QString &text,
               std::initializer_list<CPalaverDoc *> clients)
    {
        std::vector<std::uint64_t> shown;
        for (CPalaverDoc *client : clients)
            shown.push_back(client->LinesShown());
        PalaverTest::CPeer peer = PalaverTest::CPeer::Connect(server->GetListeningPort());
        ASSERT_TRUE(peer.Valid());
        const QByteArray bytes = text.toUtf8();
        ASSERT_TRUE(peer.Send(PalaverTest::Frame(std::string(bytes.data(), bytes.size()))));
        ASSERT_TRUE(PumpUntil([&] {
            std::size_t i = 0;
            for (CPalaverDoc *client : clients) {
                if (client->LinesShown() <= shown[i++])
                    return false;
            }
            return true;
        }));
        ASSERT_TRUE(PumpUntil([&] {
            for (CPalaverDoc *client : clients) {
                if (!client->GetView()->toPlainText().endsWith(text))
                    return false;
            }
            return true;
        }));
    }

    // Another window takes the activation from the main window.
    void Deactivate()
    {
        m_other.show();
        m_other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_other));
        ASSERT_FALSE(m_frame->isActiveWindow());
    }

    void Activate()
    {
        m_other.hide();
        m_frame->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_frame));
    }

    static void Show(CPalaverDoc *doc, const QString &line)
    {
        const std::uint64_t shown = doc->LinesShown();
        doc->Post(line);
        ASSERT_TRUE(PumpUntil([&] { return doc->LinesShown() > shown; }));
    }

    // The calls the service got since the test began.
    std::vector<CFakeNotifications::CCall> Calls(std::size_t least)
    {
        PumpUntil([&] { return s_fake->Calls().size() >= m_before + least; }, 2000ms);
        const std::vector<CFakeNotifications::CCall> all = s_fake->Calls();
        return {all.begin() + std::ptrdiff_t(m_before), all.end()};
    }

    static inline QProcess *s_daemon = nullptr;
    static inline QString s_address;
    static inline CFakeNotifications *s_fake = nullptr;

    CPalaverApp m_app;
    CMainFrame *m_frame = nullptr;
    CPalaverDocServer *m_server = nullptr;
    QWidget m_other;
    std::size_t m_before = 0;
};

} // namespace

TEST(NotifierBody, LongLinesAreCut)
{
    const QString a200(200, QLatin1Char('a'));
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two units
    struct Row
    {
        QString body, expected;
    };
    const Row rows[] = {
        {"hello", "hello"},
        {"", ""},
        {a200, a200},
        {a200 + "b", QString(199, QLatin1Char('a')) + QChar(0x2026)},
        // A surrogate pair across the cut goes whole.
        {QString(198, QLatin1Char('a')) + pair + "bb",
         QString(198, QLatin1Char('a')) + QChar(0x2026)},
    };
    for (const Row &row : rows)
        EXPECT_EQ(CNotifier::ShortBody(row.body), row.expected) << row.body.size();
}

// A message in a client window while the main window is not active: the window's title and
// the message, once per window within the interval, and once however many windows of the room
// it reaches.
TEST_F(NotifierTest, MessagesWhileInactiveNotifyOncePerWindowAndOncePerText)
{
    CPalaverDocClient *alice = OpenClient();
    CPalaverDocClient *bob = OpenClient();
    auto *other = qobject_cast<CPalaverDocServer *>(m_app.OpenServer(0));
    ASSERT_TRUE(alice && bob && other);
    ASSERT_TRUE(PumpUntil([&] { return other->GetListeningPort() != 0; }));
    CPalaverDocClient *carol = OpenClient(other);
    ASSERT_NE(carol, nullptr);
    Deactivate();
    Relay(m_server, QStringLiteral("こんにちは"), {alice, bob});
    Relay(m_server, QStringLiteral("second"), {alice, bob});
    Relay(other, QString(300, QLatin1Char('x')), {carol});
    std::vector<CFakeNotifications::CCall> calls = Calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].m_app, "Palaver");
    EXPECT_EQ(calls[0].m_summary, alice->GetTitle());
    EXPECT_EQ(calls[0].m_body, "こんにちは");
    EXPECT_EQ(calls[1].m_summary, carol->GetTitle());
    EXPECT_EQ(calls[1].m_body, CNotifier::ShortBody(QString(300, QLatin1Char('x'))));
    EXPECT_EQ(calls[1].m_body.size(), CNotifier::kBodyCharacters);
    // Nothing more comes for the second message, in either window.
    PumpFor(100ms);
    EXPECT_EQ(Calls(0).size(), 2u);
}

// The window's own lines are no messages: neither its news nor the end of its connection
// notifies, and neither does the echo of what the user said.
TEST_F(NotifierTest, NoneForTheWindowsOwnLinesOrTheUsersEcho)
{
    CPalaverDocClient *alice = OpenClient();
    CPalaverDocClient *bob = OpenClient();
    ASSERT_TRUE(alice && bob);
    Deactivate();
    Show(alice, QStringLiteral("news of the window"));

    for (CMDIChildWndEx *child : m_frame->ChildFrames()) {
        if (child->GetActiveDocument() == alice)
            m_frame->MdiArea()->setActiveSubWindow(child);
    }
    ASSERT_EQ(m_frame->GetActiveDocument(), alice);
    m_frame->SayWnd()->Edit()->setPlainText(QStringLiteral("said"));
    m_frame->SayWnd()->OnSay();
    ASSERT_TRUE(PumpUntil([&] {
        return alice->GetView()->toPlainText().endsWith("\nsaid") &&
               bob->GetView()->toPlainText().endsWith("\nsaid");
    }));

    const std::uint64_t shown = bob->LinesShown();
    m_server->m_spServer->Stop();
    ASSERT_TRUE(PumpUntil([&] { return bob->LinesShown() > shown; }));
    PumpFor(200ms);
    EXPECT_EQ(Calls(0).size(), 0u);
}

// No notification for a server window, none while the main window is active, none with
// the setting off.
TEST_F(NotifierTest, NoneForServersWhileActiveOrWhenOff)
{
    CPalaverDocClient *alice = OpenClient();
    CPalaverDocClient *bob = OpenClient();
    ASSERT_TRUE(alice && bob);
    Activate();
    Relay(m_server, QStringLiteral("active"), {alice, bob});
    Deactivate();
    Show(m_server, QStringLiteral("server line"));
    QSettings().setValue(QStringLiteral("Notifications"), false);
    Relay(m_server, QStringLiteral("off"), {alice, bob});
    PumpFor(200ms);
    EXPECT_EQ(Calls(0).size(), 0u);

    // The first message since the setting came back on is shown.
    QSettings().setValue(QStringLiteral("Notifications"), true);
    Relay(m_server, QStringLiteral("on"), {alice, bob});
    const std::vector<CFakeNotifications::CCall> calls = Calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].m_body, "on");
}

// Without a bus, or with nobody owning the service's name, notifications go nowhere and
// that is said once.
TEST_F(NotifierTest, NoServiceWarnsOnce)
{
    QObject windows[3];
    for (int i = 0; i < 3; ++i)
        windows[i].setObjectName(QStringLiteral("body %1").arg(i));
    {
        // The session bus as the program finds it, where there is none.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        CNotifier notifier;
        CWarningCounter warnings;
        for (QObject &window : windows)
            EXPECT_FALSE(notifier.Notify(&window, "title", window.objectName()));
        PumpFor(50ms);
        EXPECT_EQ(warnings.Count(), 1);
    }
    QDBusConnection service("service");
    ASSERT_TRUE(service.unregisterService(kService));
    {
        CNotifier notifier;
        notifier.UseBus(QDBusConnection("program"));
        CWarningCounter warnings;
        for (QObject &window : windows)
            EXPECT_TRUE(notifier.Notify(&window, "title", window.objectName()));
        PumpFor(300ms);
        EXPECT_EQ(warnings.Count(), 1);
    }
    ASSERT_TRUE(service.registerService(kService));
    EXPECT_EQ(Calls(0).size(), 0u);
}

// A peer's line reaches a service that reads markup in bodies escaped, so that its "<img>" or
// "<a>" is text there; a service that reads none gets it as it is, once it has said so.
TEST_F(NotifierTest, MarkupInALineIsTextWhereTheServiceReadsMarkup)
{
    const QString line = QStringLiteral("<img src=\"http://192.0.2.1/x.png\"> & <b>bold</b>");
    std::size_t seen = 0;
    for (const bool markup : {true, false}) {
        SCOPED_TRACE(markup ? "body-markup" : "no markup");
        s_fake->SetCapabilities(markup ? QStringList{"body", "body-markup"} : QStringList{"body"});
        CNotifier notifier;
        notifier.UseBus(QDBusConnection("program"));
        QObject first;
        QObject second;
        // Before the service has answered what it reads, the line goes escaped.
        ASSERT_TRUE(notifier.Notify(&first, "title", line));
        const auto before = Calls(seen + 1);
        ASSERT_EQ(before.size(), seen + 1);
        EXPECT_EQ(before.back().m_body, line.toHtmlEscaped());
        PumpFor(100ms);
        const QString again = line + QStringLiteral(" again");
        ASSERT_TRUE(notifier.Notify(&second, "title", again));
        const auto after = Calls(seen + 2);
        ASSERT_EQ(after.size(), seen + 2);
        EXPECT_EQ(after.back().m_body, markup ? again.toHtmlEscaped() : again);
        seen += 2;
    }
}
