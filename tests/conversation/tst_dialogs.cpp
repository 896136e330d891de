#include "conversation/dlgclient.h"
#include "conversation/dlgname.h"
#include "conversation/dlgserver.h"

#include "tests/support/modal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using PalaverTest::OnNextModal;

namespace {

QList<QWidget *> TabChain(QWidget *first, int count)
{
    QList<QWidget *> chain{first};
    for (int i = 1; i < count; ++i)
        chain.append(chain.back()->nextInFocusChain());
    return chain;
}

QPushButton *ButtonText(QDialog *dlg, const QString &text)
{
    for (QPushButton *button : dlg->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

TEST(DlgServer, TemplateControlsAndTabOrder)
{
    CDlgServer dlg;
    QPushButton *ok = ButtonText(&dlg, "OK");
    QPushButton *cancel = ButtonText(&dlg, "キャンセル");
    ASSERT_TRUE(ok && cancel);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_FALSE(cancel->isDefault());
    EXPECT_EQ(dlg.windowTitle(), "Dialog");
    EXPECT_EQ(TabChain(ok, 3), (QList<QWidget *>{ok, cancel, dlg.PortEdit()}));
    EXPECT_NE(dlg.PortEdit()->validator(), nullptr);
}

TEST(DlgClient, TemplateControlsAndTabOrder)
{
    CDlgClient dlg;
    QPushButton *ok = ButtonText(&dlg, "OK");
    QPushButton *cancel = ButtonText(&dlg, "キャンセル");
    ASSERT_TRUE(ok && cancel);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(TabChain(ok, 4), (QList<QWidget *>{ok, cancel, dlg.PortEdit(), dlg.HostEdit()}));
    // The host field takes anything; the port field only digits.
    EXPECT_EQ(dlg.HostEdit()->validator(), nullptr);
    EXPECT_NE(dlg.PortEdit()->validator(), nullptr);
}

TEST(DlgServer, PortFieldTakesOnlyDigits)
{
    CDlgServer dlg;
    dlg.show();
    QTest::keyClicks(dlg.PortEdit(), "1a2-b3");
    EXPECT_EQ(dlg.PortEdit()->text(), "123");
}

TEST(DlgServer, EnterAcceptsThePresetAndEscapeCancels)
{
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        OnNextModal<CDlgServer>([](CDlgServer *d) {
            EXPECT_EQ(d->PortEdit()->text(), "10000");
            QTest::keyClick(d->PortEdit(), Qt::Key_Return);
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.m_port, 10000u);
    }
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        OnNextModal<CDlgServer>([](CDlgServer *d) { QTest::keyClick(d, Qt::Key_Escape); });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
}

// The integer exchange refuses an empty field with a prompt and keeps the
// dialog open; numbers above 65535 pass (the caller keeps the low 16 bits).
TEST(DlgServer, IntegerExchange)
{
    CDlgServer dlg;
    dlg.m_port = 10000;
    QString prompt;
    bool stayedOpen = false;
    OnNextModal<CDlgServer>([&](CDlgServer *d) {
        d->PortEdit()->clear();
        PalaverTest::CloseNextMessageBox(&prompt);
        QTest::keyClick(d->PortEdit(), Qt::Key_Return); // runs the message box's loop
        stayedOpen = d->isVisible();
        d->PortEdit()->setText("70000");
        QTest::keyClick(d->PortEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(prompt, "整数を入力してください。");
    EXPECT_EQ(dlg.m_port, 70000u);
}

TEST(DlgClient, EmptyFieldsPassUnchecked)
{
    CDlgClient dlg;
    dlg.m_host = "localhost";
    dlg.m_port = "10000";
    OnNextModal<CDlgClient>([](CDlgClient *d) {
        EXPECT_EQ(d->HostEdit()->text(), "localhost");
        EXPECT_EQ(d->PortEdit()->text(), "10000");
        d->HostEdit()->clear();
        d->PortEdit()->clear();
        QTest::keyClick(d->HostEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_host, "");
    EXPECT_EQ(dlg.m_port, "");
}

// The name dialog opens on its field, filled with the name; Enter takes the field as typed,
// Escape leaves the name as it was.
TEST(DlgName, CaptionTabOrderAndExchange)
{
    CDlgName dlg;
    QPushButton *ok = ButtonText(&dlg, "OK");
    QPushButton *cancel = ButtonText(&dlg, "キャンセル");
    ASSERT_TRUE(ok && cancel);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(dlg.windowTitle(), "表示名");
    EXPECT_EQ(dlg.findChildren<QLabel *>().size(), 1);
    EXPECT_EQ(TabChain(dlg.NameEdit(), 3), (QList<QWidget *>{dlg.NameEdit(), ok, cancel}));
    EXPECT_EQ(dlg.NameEdit()->validator(), nullptr);

    dlg.m_name = "太郎";
    OnNextModal<CDlgName>([](CDlgName *d) {
        EXPECT_EQ(d->NameEdit()->text(), "太郎");
        // The dialog's window is activated by an event of its own, which a slow build may
        // not have handled yet when it is first seen open.
        EXPECT_TRUE(
            QTest::qWaitFor([d] { return QApplication::focusWidget() == d->NameEdit(); }, 2000));
        d->NameEdit()->setText("花子 ");
        QTest::keyClick(d->NameEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_name, "花子 ");

    OnNextModal<CDlgName>([](CDlgName *d) {
        d->NameEdit()->setText("次郎");
        QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.m_name, "花子 ");
}
