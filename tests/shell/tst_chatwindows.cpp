#include "shell/app.h"

#include "chat/client.h"
#include "conversation/dlgclient.h"
#include "conversation/dlgserver.h"
#include "conversation/palaverdocclient.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/cmdupdates.h"
#include "framework/mdichild.h"
#include "shell/mainframe.h"
#include "tests/support/modal.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using PalaverTest::OnNextModal;
using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

int ThreadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

class ChatWindowsTest : public PalaverTest::CStartedApp
{
protected:
    CPalaverDocServer *OpenServer(const QString &port)
    {
        OnNextModal<CDlgServer>([port](CDlgServer *dlg) {
            dlg->PortEdit()->setText(port);
            QTest::keyClick(dlg->PortEdit(), Qt::Key_Return);
        });
        m_app.OnFileNewServer();
        return qobject_cast<CPalaverDocServer *>(m_frame->GetActiveDocument());
    }

    CPalaverDocClient *OpenClient(const QString &host, const QString &port)
    {
        OnNextModal<CDlgClient>([host, port](CDlgClient *dlg) {
            dlg->HostEdit()->setText(host);
            dlg->PortEdit()->setText(port);
            QTest::keyClick(dlg->HostEdit(), Qt::Key_Return);
        });
        m_app.OnFileNewClient();
        return qobject_cast<CPalaverDocClient *>(m_frame->GetActiveDocument());
    }

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }

    void Activate(CPalaverDoc *doc)
    {
        for (CMDIChildWndEx *child : m_frame->ChildFrames()) {
            if (child->GetActiveDocument() == doc)
                m_frame->MdiArea()->setActiveSubWindow(child);
        }
        CCommandUpdates::UpdateAll();
    }
};

} // namespace

TEST_F(ChatWindowsTest, ServerAndTwoClientsChatThroughTheSayPane)
{
    CPalaverDocServer *server = OpenServer("0");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetTitle(), "server:0");
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    const QString port = QString::number(server->GetListeningPort());

    CPalaverDocClient *alice = OpenClient("127.0.0.1", port);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->GetTitle(), "127.0.0.1:" + port);
    CPalaverDocClient *bob = OpenClient("127.0.0.1", port);
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(server).count(">Accept") == 2; }));
    EXPECT_TRUE(Text(server).startsWith("\n127.0.0.1      >Accept\n"));
    EXPECT_EQ(m_frame->windowTitle(), "Palaver - 127.0.0.1:" + port);

    CSayWnd *say = m_frame->SayWnd();
    Activate(server);
    EXPECT_FALSE(say->Button()->isEnabled());
    Activate(alice);
    EXPECT_TRUE(say->Button()->isEnabled());

    say->Edit()->setPlainText("hello\nworld");
    QTest::mouseClick(say->Button(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] {
        return Text(alice).endsWith("hello\nworld") && Text(bob).endsWith("hello\nworld") &&
               Text(server).endsWith("127.0.0.1      >hello\nworld");
    }));
    // Nothing is echoed locally and the field keeps its text.
    EXPECT_EQ(Text(alice), "\nhello\nworld");
    EXPECT_EQ(say->Edit()->toPlainText(), "hello\nworld");

    // Closing a connected client window asks nothing and leaves no thread behind.
    const int threadsOpen = ThreadCount();
    bool sawModal = false;
    Activate(bob);
    m_frame->GetActiveFrame()->close();
    PumpUntil([&] {
        sawModal = sawModal || QApplication::activeModalWidget() != nullptr;
        return Text(server).count('\n') >= 5;
    });
    EXPECT_FALSE(sawModal);
    ASSERT_TRUE(PumpUntil([&] { return m_frame->ChildFrames().size() == 2; }));
    EXPECT_EQ(ThreadCount(), threadsOpen - 1);
    m_frame->close();
    PumpFor(20ms);
    EXPECT_EQ(ThreadCount(), threadsOpen - 3);
}

TEST_F(ChatWindowsTest, CancelledDialogLeavesNoWindow)
{
    OnNextModal<CDlgServer>([](CDlgServer *dlg) { dlg->reject(); });
    m_app.OnFileNewServer();
    OnNextModal<CDlgClient>([](CDlgClient *dlg) { dlg->reject(); });
    m_app.OnFileNewClient();
    EXPECT_TRUE(m_frame->ChildFrames().isEmpty());
    EXPECT_EQ(m_frame->GetActiveDocument(), nullptr);
}

// A port that is already taken shows the failure in the server window instead
// of an empty window that never accepts anyone.
TEST_F(ChatWindowsTest, PortInUseIsShownInTheServerWindow)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
    const QString port = QString::number(taken.local_endpoint().port());
    CPalaverDocServer *server = OpenServer(port);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(server).size() > 1; }));
    EXPECT_TRUE(Text(server).contains("in use")) << Text(server).toStdString();
}

TEST_F(ChatWindowsTest, ClientFailuresBecomeLines)
{
    struct Row
    {
        QString host, port, title;
    };
    for (const Row &row :
         {Row{"", "", ":"}, Row{"localhost", "no-such-service", "localhost:no-such-service"}}) {
        CPalaverDocClient *client = OpenClient(row.host, row.port);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->GetTitle(), row.title);
        ASSERT_TRUE(PumpUntil([&] { return Text(client).size() > 1; }));
        EXPECT_EQ(Text(client).count('\n'), 1) << Text(client).toStdString();
        EXPECT_FALSE(QApplication::activeModalWidget());
    }
}
