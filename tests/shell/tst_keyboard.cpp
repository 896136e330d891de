// The keyboard alone: in the say pane, Enter and Shift+Enter break the line, Ctrl+Enter sends,
// Tab moves the focus on; what goes out is the text as typed, character for character. Ctrl+Tab
// and Ctrl+Shift+Tab step through every chat window in the tabs' order.

#include "conversation/saywnd.h"

#include "conversation/dlgclient.h"
#include "conversation/palaverdocclient.h"
#include "framework/cmdupdates.h"
#include "framework/mdichild.h"
#include "shell/app.h"
#include "shell/mainframe.h"
#include "tests/chat/peer.h"
#include "tests/support/modal.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <poll.h>

#include <functional>
#include <optional>

using namespace PalaverTest;

namespace {

class KeyboardTest : public CStartedApp
{
protected:
    void SetUp() override
    {
        CStartedApp::SetUp();
        m_frame->show();
        m_frame->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_frame));
    }

    // A client window connected to a server of the test's own, whose end is m_server.
    CPalaverDocClient *OpenClient()
    {
        const auto *client = qobject_cast<CPalaverDocClient *>(
            m_app.OpenClient(QStringLiteral("127.0.0.1"), QString::number(m_listener.Port())));
        m_server = m_listener.Accept();
        return m_server.Valid() ? const_cast<CPalaverDocClient *>(client) : nullptr;
    }

    QPlainTextEdit *Field() const { return m_frame->SayWnd()->Edit(); }

    // What the server gets next, or nothing within a short while.
    std::optional<Bytes> Next(std::chrono::milliseconds timeout = 5s)
    {
        std::optional<Bytes> frame;
        PumpUntil(
            [&] {
                pollfd p{m_server.Fd(), POLLIN, 0};
                return ::poll(&p, 1, 0) > 0;
            },
            timeout);
        frame = m_server.ReadFrame(100ms);
        return frame;
    }

    static std::string Utf8(const QString &text)
    {
        const QByteArray bytes = text.toUtf8();
        return std::string(bytes.data(), std::size_t(bytes.size()));
    }

    CListenSocket m_listener;
    CPeer m_server;
};

} // namespace

// Each row types into an empty field and sends with Ctrl+Enter: the server gets the text
// exactly, the field's paragraphs joined by CR LF and every other character as it was.
TEST_F(KeyboardTest, TheSayPaneSendsWhatWasTyped)
{
    ASSERT_NE(OpenClient(), nullptr);
    Field()->setFocus();
    const QChar nbsp(0x00A0);
    const QChar lineSeparator(0x2028);
    struct Row
    {
        const char *name;
        std::function<void(QPlainTextEdit *)> type;
        QString sent;
    };
    const Row rows[] = {
        {"no-break space typed",
         [&](QPlainTextEdit *e) { QTest::keyClicks(e, QString("a") + nbsp + "b"); },
         QString("a") + nbsp + "b"},
        {"Enter breaks the line",
         [](QPlainTextEdit *e) {
             QTest::keyClicks(e, "a");
             QTest::keyClick(e, Qt::Key_Return);
             QTest::keyClick(e, Qt::Key_Enter, Qt::KeypadModifier);
             QTest::keyClicks(e, "b");
         },
         "a\r\n\r\nb"},
        {"Shift+Enter breaks it the same way",
         [](QPlainTextEdit *e) {
             QTest::keyClicks(e, "a");
             QTest::keyClick(e, Qt::Key_Return, Qt::ShiftModifier);
             QTest::keyClicks(e, "b");
         },
         "a\r\nb"},
        {"pasted line separator, tab and no-break space",
         [&](QPlainTextEdit *e) {
             e->insertPlainText(QString("a") + lineSeparator + "b\tc" + nbsp + nbsp + "\nd");
         },
         QString("a") + lineSeparator + "b\tc" + nbsp + nbsp + "\r\nd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Field()->clear();
        row.type(Field());
        QTest::keyClick(Field(), Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(Next(), ToBytes(Utf8(row.sent)));
    }
    // The keypad's Enter sends with Ctrl as well; the field keeps its text.
    QTest::keyClick(Field(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(Next(), ToBytes(Utf8(rows[3].sent)));
    EXPECT_EQ(m_frame->SayWnd()->FieldText(), QString(rows[3].sent).replace("\r\n", "\n"));
}

// Enter alone sends nothing; Tab leaves the field for the button, which Space presses, and
// Shift+Tab comes back. The field holds no tab.
TEST_F(KeyboardTest, EnterBreaksTheLineAndTabMovesToTheButton)
{
    ASSERT_NE(OpenClient(), nullptr);
    CSayWnd *say = m_frame->SayWnd();
    CCommandUpdates::UpdateAll();
    ASSERT_TRUE(say->Button()->isEnabled());
    Field()->setFocus();
    QTest::keyClicks(Field(), "hi");
    QTest::keyClick(Field(), Qt::Key_Return);
    EXPECT_EQ(Next(200ms), std::nullopt);
    QTest::keyClick(Field(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), say->Button());
    QTest::keyClick(say->Button(), Qt::Key_Space);
    EXPECT_EQ(Next(), ToBytes("hi\r\n"));
    QTest::keyClick(say->Button(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), Field());
    EXPECT_EQ(say->FieldText(), "hi\n");
}

// Three windows: Ctrl+Tab goes on to the next tab each time, round from the last to the first,
// Ctrl+Shift+Tab goes back, wherever the focus is; moved tabs are stepped in their new order.
TEST_F(KeyboardTest, CtrlTabStepsThroughEveryWindowInTabOrder)
{
    QList<CDocument *> docs;
    for (int i = 0; i < 3; ++i)
        docs.append(m_app.OpenServer(0));
    ASSERT_EQ(m_frame->ChildFrames().size(), 3);
    QList<CMDIChildWndEx *> frames = m_frame->ChildFrames();
    m_frame->MdiArea()->setActiveSubWindow(frames[0]);
    const auto press = [&](bool back) {
        QWidget *focus = QApplication::focusWidget();
        EXPECT_NE(focus, nullptr);
        if (back)
            QTest::keyClick(focus, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        else
            QTest::keyClick(focus, Qt::Key_Tab, Qt::ControlModifier);
        return m_frame->GetActiveFrame();
    };
    EXPECT_EQ(press(false), frames[1]);
    EXPECT_EQ(press(false), frames[2]);
    EXPECT_EQ(press(false), frames[0]);
    EXPECT_EQ(press(true), frames[2]);
    EXPECT_EQ(press(true), frames[1]);

    // From the say pane too.
    Field()->setFocus();
    EXPECT_EQ(press(false), frames[2]);
    EXPECT_EQ(Field()->toPlainText(), "");

    // The last tab moved to the front: 2, 0, 1.
    m_frame->TabBar()->moveTab(2, 0);
    EXPECT_EQ(press(false), frames[0]);
    EXPECT_EQ(press(false), frames[1]);
    EXPECT_EQ(press(false), frames[2]);
}
