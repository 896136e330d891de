#include "conversation/palaverdocserver.h"

#include "chat/client.h"
#include "conversation/dlgclient.h"
#include "conversation/dlgname.h"
#include "conversation/dlgserver.h"
#include "conversation/palaverdocclient.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/doctemplate.h"
#include "framework/mdiframe.h"
#include "lines/chatlines.h"
#include "shell/childframe.h"
#include "tests/chat/peer.h"
#include "tests/relay/relay_process.h"
#include "tests/support/frames.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace PalaverTest;

namespace {

class ChatDocsTest : public ::testing::Test
{
protected:
    void TearDown() override { DeleteChildFrames(); }

    CPalaverDocServer *OpenServer(const QString &port)
    {
        OnNextModal<CDlgServer>([port](CDlgServer *dlg) {
            dlg->PortEdit()->setText(port);
            dlg->accept();
        });
        return static_cast<CPalaverDocServer *>(m_serverTemplate->OpenDocumentFile());
    }

    CPalaverDocClient *OpenClient(const QString &host, const QString &port)
    {
        OnNextModal<CDlgClient>([host, port](CDlgClient *dlg) {
            dlg->HostEdit()->setText(host);
            dlg->PortEdit()->setText(port);
            dlg->accept();
        });
        return static_cast<CPalaverDocClient *>(m_clientTemplate->OpenDocumentFile());
    }

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }

    static CMDIChildWndEx *FrameOf(CPalaverDoc *doc)
    {
        for (QWidget *w = doc->GetView(); w; w = w->parentWidget()) {
            if (auto *frame = qobject_cast<CMDIChildWndEx *>(w))
                return frame;
        }
        return nullptr;
    }

    std::unique_ptr<CDocTemplate> m_serverTemplate =
        CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(128);
    std::unique_ptr<CDocTemplate> m_clientTemplate =
        CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(128);
};

} // namespace

// The server window logs what arrives up to a zero byte but relays every byte,
// empty payloads included, to every connection, the sender's too.
TEST_F(ChatDocsTest, ServerLogsAndRelaysPayloadsByteForByte)
{
    CPalaverDocServer *server = OpenServer("0");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    CPeer a = CPeer::Connect(server->GetListeningPort());
    CPeer b = CPeer::Connect(server->GetListeningPort());
    ASSERT_TRUE(a.Valid() && b.Valid());
    ASSERT_TRUE(PumpUntil([&] { return Text(server).count(">Accept") == 2; }));

    struct Row
    {
        std::string payload;
        QString line;
    };
    const Row rows[] = {
        {"abc", "127.0.0.1      >abc"},
        {std::string("ab\0cd", 5), "127.0.0.1      >ab"},
        {"", "127.0.0.1      >"},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(a.Send(Frame(row.payload)));
        EXPECT_EQ(a.ReadFrame(), ToBytes(row.payload));
        EXPECT_EQ(b.ReadFrame(), ToBytes(row.payload));
        ASSERT_TRUE(PumpUntil([&] { return Text(server).endsWith("\n" + row.line); }))
            << Text(server).toStdString();
    }

    b.Close();
    ASSERT_TRUE(PumpUntil([&] { return Text(server).endsWith("\nEnd of file"); }))
        << Text(server).toStdString();
}

// With HistoryLines, a new connection receives the room's newest messages first; the window
// shows each message once, as it arrived.
TEST_F(ChatDocsTest, ServerSendsTheHistoryOfTheSettingsToEachNewConnection)
{
    QSettings().setValue(QStringLiteral("HistoryLines"), 2);
    CPalaverDocServer *server = OpenServer("0");
    QSettings().remove(QStringLiteral("HistoryLines"));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    CPeer a = CPeer::Connect(server->GetListeningPort());
    ASSERT_TRUE(a.Valid());
    for (const char *text : {"one", "two", "three"}) {
        ASSERT_TRUE(a.Send(Frame(text)));
        EXPECT_EQ(a.ReadFrame(), ToBytes(text));
    }
    CPeer b = CPeer::Connect(server->GetListeningPort());
    ASSERT_TRUE(b.Valid());
    EXPECT_EQ(b.ReadFrame(), ToBytes("two"));
    EXPECT_EQ(b.ReadFrame(), ToBytes("three"));
    ASSERT_TRUE(PumpUntil([&] { return Text(server).count(">Accept") == 2; }));
    EXPECT_EQ(Text(server).count(">three"), 1) << Text(server).toStdString();
}

// Every server window listens on the profile's ListenAddress: there it is reached, on the
// other loopback address it is not; a value that is no address opens no window.
TEST_F(ChatDocsTest, ServerListensOnTheAddressOfTheSettings)
{
    const struct
    {
        const char *setting;
        const char *reached;
        const char *refused;
    } rows[] = {{"127.0.0.1", "127.0.0.1", "::1"},
                {"::1", "::1", "127.0.0.1"},
                {"[::1]", "::1", "127.0.0.1"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.setting);
        QSettings().setValue(QStringLiteral("ListenAddress"), QString::fromLatin1(row.setting));
        CPalaverDocServer *server = OpenServer("0");
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
        // The other address is refused, or reaches another program that happens to listen
        // on the same port there: either way the window never accepts it. It is tried first,
        // so that its accept, were there one, would be shown by the time the second is.
        const CPeer other = CPeer::Connect(server->GetListeningPort(), row.refused);
        const CPeer peer = CPeer::Connect(server->GetListeningPort(), row.reached);
        EXPECT_TRUE(peer.Valid());
        ASSERT_TRUE(PumpUntil([&] { return Text(server).count(">Accept") == 1; }));
        PumpFor(200ms);
        EXPECT_EQ(Text(server).count(">Accept"), 1) << Text(server).toStdString();
        EXPECT_TRUE(Text(server).contains(QString::fromLatin1(row.reached).leftJustified(15) +
                                          QStringLiteral(">Accept")))
            << Text(server).toStdString();
        DeleteChildFrames();
    }

    QSettings().setValue(QStringLiteral("ListenAddress"), QStringLiteral("127.0.0.l"));
    QString seen;
    CloseNextMessageBox(&seen);
    EXPECT_EQ(OpenServer("0"), nullptr);
    EXPECT_EQ(seen,
              QStringLiteral("設定 ListenAddress の「127.0.0.l」は IP アドレスではありません。"));
    QSettings().remove(QStringLiteral("ListenAddress"));
}

// Brackets hold an IPv6 address and nothing else; a megabyte of value is quoted by its
// ends, so the box that refuses it is laid out at once.
TEST_F(ChatDocsTest, ListenAddressTakesBracketsAroundIPv6Only)
{
    const struct
    {
        const char *text;
        const char *parsed; // null: refused
    } rows[] = {
        {"[::1]", "::1"},       {"[2001:db8::7]", "2001:db8::7"},
        {"::1", "::1"},         {"[127.0.0.1]", nullptr},
        {"[::1", nullptr},      {"::1]", nullptr},
        {"[[::1]]", nullptr},   {"[]", nullptr},
        {"[ ::1]", nullptr},    {"[::1]:10000", nullptr},
        {"localhost", nullptr}, {"0.0.0.0 ", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const auto address = CPalaverDocServer::ParseListenAddress(QString::fromLatin1(row.text));
        ASSERT_EQ(address.has_value(), row.parsed != nullptr);
        if (row.parsed) {
            EXPECT_EQ(address->to_string(), row.parsed);
        }
    }

    const QString huge = QStringLiteral("1.2.3.4") + QString(1 << 20, QLatin1Char('9'));
    QSettings().setValue(QStringLiteral("ListenAddress"), huge);
    QString seen;
    CloseNextMessageBox(&seen);
    EXPECT_EQ(OpenServer("0"), nullptr);
    QSettings().remove(QStringLiteral("ListenAddress"));
    EXPECT_TRUE(seen.startsWith(QStringLiteral("設定 ListenAddress の「1.2.3.4999")))
        << seen.left(80).toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("9…9")));
    EXPECT_LT(seen.size(), 160);
}

TEST_F(ChatDocsTest, ServerKeepsTheLow16BitsOfThePort)
{
    CPalaverDocServer *server = OpenServer("4294901760"); // 0xFFFF0000: port 0
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetTitle(), "server:0");
}

// The client window shows each relayed payload as a line up to a zero byte.
TEST_F(ChatDocsTest, ClientShowsRelayedPayloads)
{
    CListenSocket listener;
    CPalaverDocClient *client = OpenClient("127.0.0.1", QString::number(listener.Port()));
    ASSERT_NE(client, nullptr);
    CPeer peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());
    Bytes frames;
    for (const std::string &payload :
         {std::string("abc"), std::string("x\0y", 3), std::string(), std::string("end")}) {
        const Bytes frame = Frame(payload);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer.Send(frames));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("end"); }));
    EXPECT_EQ(Text(client), "\nabc\nx\n\nend");

    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("End of file"); }));
}

// A message is the same text in the server window, in a client window and in palaver-relay's
// output, whatever it starts or ends with: the server window and the relay show it after the
// address column, the client window alone, so a U+FEFF at its start is no byte order mark.
TEST_F(ChatDocsTest, BothWindowsAndTheRelayShowTheSameText)
{
    CRelayProcess relay({"--port", "0"});
    const std::uint16_t relayPort = relay.WaitListening("0.0.0.0");
    ASSERT_NE(relayPort, 0) << "the relay did not say its port";
    CPalaverDocServer *server = OpenServer("0");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    CPalaverDocClient *client =
        OpenClient("127.0.0.1", QString::number(server->GetListeningPort()));
    ASSERT_NE(client, nullptr);
    CPeer toServer = CPeer::Connect(server->GetListeningPort());
    CPeer toRelay = CPeer::Connect(relayPort);
    ASSERT_TRUE(toServer.Valid() && toRelay.Valid());
    ASSERT_EQ(relay.Out().Next(), "127.0.0.1      >Accept");
    ASSERT_TRUE(PumpUntil([&] { return Text(server).count(">Accept") == 2; }));

    const struct
    {
        std::string bytes; // UTF-8, the locale's encoding in the tests
        QString text;
    } rows[] = {
        {"\xef\xbb\xbfhello", QStringLiteral("\uFEFFhello")},
        {"\xef\xbb\xbf\xef\xbb\xbftwice", QStringLiteral("\uFEFF\uFEFFtwice")},
        {"\xef\xbb\xbf", QStringLiteral("\uFEFF")},
        {"mid\xef\xbb\xbf", QStringLiteral("mid\uFEFF")},
        {"\xe2\x80\x8bzero width", QStringLiteral("\u200Bzero width")},
        {"\xe3\x81\x82\xe3\x81\x84", QStringLiteral("\u3042\u3044")},
        {"\xf0\x9f\x98\x80!", QString::fromUcs4(U"\U0001F600!")},
        {"plain", QStringLiteral("plain")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.bytes);
        const QString line = QStringLiteral("127.0.0.1      >") + row.text;
        ASSERT_TRUE(toServer.Send(Frame(row.bytes)));
        ASSERT_TRUE(toRelay.Send(Frame(row.bytes)));
        EXPECT_TRUE(PumpUntil([&] { return Text(server).endsWith(QLatin1Char('\n') + line); }))
            << Text(server).toStdString();
        EXPECT_TRUE(PumpUntil([&] { return Text(client).endsWith(QLatin1Char('\n') + row.text); }))
            << Text(client).toStdString();
        EXPECT_EQ(relay.Out().Next(), line.toStdString());
    }
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20s), 0);
}

// The ConnectTimeout setting, in seconds; whatever is not a positive number means 15.
TEST_F(ChatDocsTest, ConnectTimeoutComesFromTheSettings)
{
    using std::chrono::seconds;
    struct Row
    {
        QVariant value; // invalid: no such setting
        seconds expected;
    };
    for (const Row &row :
         {Row{{}, seconds(15)}, Row{3, seconds(3)}, Row{QStringLiteral("7"), seconds(7)},
          Row{0, seconds(15)}, Row{-2, seconds(15)}, Row{QStringLiteral("soon"), seconds(15)}}) {
        QSettings settings;
        if (row.value.isValid())
            settings.setValue(QStringLiteral("ConnectTimeout"), row.value);
        else
            settings.remove(QStringLiteral("ConnectTimeout"));
        EXPECT_EQ(CPalaverDocClient::ConnectTimeout(), row.expected)
            << row.value.toString().toStdString();
    }
    QSettings().remove(QStringLiteral("ConnectTimeout"));
}

// A server that never accepts: after ConnectTimeout the window shows the usual error line,
// and a window closed while it is still connecting goes at once.
TEST_F(ChatDocsTest, ClientGivesUpAfterTheConnectTimeoutAndClosesWhileConnecting)
{
    using Clock = std::chrono::steady_clock;
    CFullListener full;
    ASSERT_TRUE(full.Full()) << "the accept queue did not fill up";
    const QString port = QString::number(full.Port());

    QSettings().setValue(QStringLiteral("ConnectTimeout"), 1);
    const auto start = Clock::now();
    CPalaverDocClient *timingOut = OpenClient("127.0.0.1", port);
    ASSERT_NE(timingOut, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(timingOut).size() > 1; }));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
    const boost::system::system_error timedOut(boost::asio::error::timed_out, "connect");
    EXPECT_EQ(Text(timingOut), "\n" + QString::fromStdWString(ChatLines::ExceptionLine(timedOut)));
    QSettings().remove(QStringLiteral("ConnectTimeout"));

    QPointer<CPalaverDocClient> connecting = OpenClient("127.0.0.1", port); // for 15 s
    ASSERT_TRUE(connecting);
    PumpFor(100ms);
    ASSERT_EQ(Text(connecting), "");
    QWidget *window = connecting->GetView()->window();
    const auto closeStart = Clock::now();
    delete window;
    const auto closed = Clock::now() - closeStart;
    EXPECT_FALSE(connecting);
    std::printf("[ measured ] closing a window while connecting: %.2f ms\n",
                std::chrono::duration<double, std::milli>(closed).count());
    EXPECT_LT(closed, std::chrono::seconds(1));
}

// A client window far behind with what the server sends stops reading it (TCP holds the
// server back) but still sends what the user says; once shown, every line is there in order.
TEST_F(ChatDocsTest, AClientWindowBehindHoldsTheServerBackAndStillSends)
{
    CListenSocket listener;
    CPalaverDocClient *client = OpenClient("127.0.0.1", QString::number(listener.Port()));
    ASSERT_NE(client, nullptr);
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());

    // More than the window lets wait: 1,000-character lines take about 2 KiB each.
    constexpr int kLines = 6000;
    const auto line = [](int i) {
        std::string text = "n" + std::to_string(i) + " ";
        text.resize(1000, 'x');
        return text;
    };
    std::thread flood([&] {
        for (int i = 0; i < kLines; ++i)
            if (!server.Send(Frame(line(i))))
                return;
    });
    ASSERT_TRUE(WaitFor([&] { return client->Backlog().Waiting() > CPalaverDoc::kMaxWaiting; }));

    const std::string said = "still heard";
    ASSERT_TRUE(client->m_spClient->Send(said.data(), said.size()));
    const auto got = server.ReadFrame(2s);
    ASSERT_TRUE(got) << "the window's own message waited for the flood";
    EXPECT_EQ(*got, ToBytes(said));

    ASSERT_TRUE(PumpUntil(
        [&] { return Text(client).endsWith(QString::fromStdString(line(kLines - 1))); }, 60s));
    flood.join();
    const QStringList shown = Text(client).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(shown.size(), kLines);
    for (int i = 0; i < kLines; i += 499)
        EXPECT_EQ(shown[i], QString::fromStdString(line(i)));
}

// The say pane puts the profile's display name, a colon and a space before the text, all in
// the wire encoding, and nothing without a name; the entry of its field's context menu sets
// the name, and cancelling keeps it.
TEST_F(ChatDocsTest, TheSayPaneSendsTheDisplayNameBeforeTheText)
{
    CMDIFrameWndEx frame;
    frame.resize(640, 480);
    frame.show();
    auto *say = new CSayWnd(&frame);
    ASSERT_TRUE(say->OnCreate());
    CListenSocket listener;
    CPalaverDocClient *client = OpenClient("127.0.0.1", QString::number(listener.Port()));
    ASSERT_NE(client, nullptr);
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    frame.AddChildFrame(FrameOf(client), true);
    ASSERT_EQ(say->GetClientDoc(), client);
    say->OnUpdateSay();
    ASSERT_TRUE(say->Button()->isEnabled());
    say->Edit()->setPlainText("hello\nworld");

    const auto sent = [&] {
        QTest::mouseClick(say->Button(), Qt::LeftButton);
        const auto got = server.ReadFrame();
        return got ? std::string(got->begin(), got->end()) : std::string("(nothing)");
    };
    struct Row
    {
        QVariant setting; // invalid: no such entry
        std::string payload;
    };
    const Row rows[] = {
        {QVariant(), "hello\r\nworld"},
        {QString(), "hello\r\nworld"},
        {QStringLiteral("  "), "hello\r\nworld"},
        {QStringLiteral("NAME"), "NAME: hello\r\nworld"},
        {QStringLiteral(" 表示 名 "), ChatLines::NarrowText(L"表示 名: hello\r\nworld")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.setting.toString().toStdString());
        if (row.setting.isValid())
            QSettings().setValue(QStringLiteral("DisplayName"), row.setting);
        else
            QSettings().remove(QStringLiteral("DisplayName"));
        EXPECT_EQ(sent(), row.payload);
    }

    const std::unique_ptr<QMenu> menu(say->CreateEditMenu());
    QAction *entry = menu->findChild<QAction *>(QStringLiteral("DisplayName"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), QStringLiteral("表示名(&N)..."));
    const auto answer = [&](const QString &typed, bool accept) {
        OnNextModal<CDlgName>([typed, accept](CDlgName *dlg) {
            dlg->NameEdit()->setText(typed);
            accept ? dlg->accept() : dlg->reject();
        });
        entry->trigger();
    };
    answer(QStringLiteral("Bob "), true);
    EXPECT_EQ(QSettings().value(QStringLiteral("DisplayName")).toString(), "Bob");
    EXPECT_EQ(sent(), "Bob: hello\r\nworld");
    answer(QStringLiteral("Carol"), false);
    EXPECT_EQ(sent(), "Bob: hello\r\nworld");
    answer(QString(), true);
    EXPECT_EQ(sent(), "hello\r\nworld");
    QSettings().remove(QStringLiteral("DisplayName"));
}
