#include "conversation/dlgclient.h"
#include "conversation/dlgname.h"
#include "conversation/dlgserver.h"

#include "tests/conversation/fakesecrets.h"
#include "tests/support/accesskeys.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using PalaverTest::CFakeSecretsInPlace;
using PalaverTest::OnNextModal;
using PalaverTest::PumpUntil;

namespace {

QList<QWidget *> TabChain(QWidget *first, int count)
{
    QList<QWidget *> chain{first};
    for (int i = 1; i < count; ++i)
        chain.append(chain.back()->nextInFocusChain());
    return chain;
}

// The control that Tab moves to from control, skipping what takes no focus by Tab (labels).
QWidget *NextTabStop(QWidget *control)
{
    QWidget *next = control->nextInFocusChain();
    for (int i = 0; i < 32 && next != control && !(next->focusPolicy() & Qt::TabFocus); ++i)
        next = next->nextInFocusChain();
    return next;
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

namespace {

// What both connection dialogs share of their passphrase field, on either dialog.
template<typename Dlg> void ExpectPassphraseField(Dlg &dlg, QLineEdit *before)
{
    QLineEdit *field = dlg.PassphraseEdit();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->validator(), nullptr);
    // Last in the tab order, after the field it follows.
    EXPECT_EQ(NextTabStop(before), field);
    EXPECT_EQ(NextTabStop(field), ButtonText(&dlg, "OK"));
    // Its label names it and gives it the dialog's one access key.
    QLabel *label = nullptr;
    std::map<QChar, QString> taken;
    for (QLabel *each : dlg.template findChildren<QLabel *>()) {
        if (each->buddy() == field)
            label = each;
        EXPECT_EQ(TestSupport::TakeAccessKeys(taken, each->text()), "")
            << each->text().toStdString();
    }
    for (QPushButton *button : dlg.template findChildren<QPushButton *>())
        EXPECT_EQ(TestSupport::TakeAccessKeys(taken, button->text()), "");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().startsWith("合言葉(&P)"));
    EXPECT_EQ(TestSupport::AccessKeys(label->text()), "P");
}

} // namespace

// The passphrase field is hidden as typed and exchanged as typed; left empty, OK gives an
// empty passphrase and asks nothing of the secret store.
TEST(DlgPassphrase, HiddenExchangedAndEmptyMeansNone)
{
    CFakeSecretsInPlace secrets;
    {
        CDlgServer dlg;
        ExpectPassphraseField(dlg, dlg.PortEdit());
        dlg.m_port = 10000;
        dlg.m_passphrase = "秘密の";
        OnNextModal<CDlgServer>([](CDlgServer *d) {
            EXPECT_EQ(d->PassphraseEdit()->text(), "秘密の");
            d->PassphraseEdit()->end(false);
            QTest::keyClicks(d->PassphraseEdit(), " words");
            QTest::keyClick(d->PassphraseEdit(), Qt::Key_Return);
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.m_passphrase, "秘密の words");
        EXPECT_EQ(dlg.m_remember, CPassphraseField::ERemember::Write);
        EXPECT_EQ(dlg.Passphrase().Room(), "server/10000");
    }
    {
        CDlgClient dlg;
        ExpectPassphraseField(dlg, dlg.HostEdit());
        dlg.m_host = "localhost";
        dlg.m_port = "10000";
        OnNextModal<CDlgClient>([](CDlgClient *d) {
            EXPECT_EQ(d->PassphraseEdit()->text(), "");
            QTest::keyClick(d->HostEdit(), Qt::Key_Return);
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.m_passphrase, "");
        EXPECT_EQ(dlg.m_remember, CPassphraseField::ERemember::Nothing);
        EXPECT_EQ(dlg.Passphrase().Room(), "client/localhost:10000");
    }
}

// The store fills the field for a room it knows, as the host and port change; what it filled
// leaves for a room it does not know, what the user typed stays.
TEST(DlgPassphrase, TheStoreFillsTheFieldForAKnownRoom)
{
    CFakeSecretsInPlace secrets;
    secrets->m_kept = {
        {"client/localhost:10000", "one"}, {"client/::1:10001", "two"}, {"server/10000", "srv"}};
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        dlg.UpdateData(false);
        EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text() == "srv"; }));
        // The port's low 16 bits are the room.
        dlg.PortEdit()->setText("75536");
        EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text() == "srv"; }));
        dlg.PortEdit()->setText("10001");
        EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text().isEmpty(); }));
    }
    CDlgClient dlg;
    dlg.m_host = "localhost";
    dlg.m_port = "10000";
    dlg.UpdateData(false);
    EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text() == "one"; }));
    dlg.HostEdit()->setText("::1");
    dlg.PortEdit()->setText("10001");
    EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text() == "two"; }));
    EXPECT_EQ(dlg.Passphrase().Remember(), CPassphraseField::ERemember::Nothing);
    dlg.HostEdit()->setText("elsewhere");
    EXPECT_TRUE(PumpUntil([&] { return dlg.PassphraseEdit()->text().isEmpty(); }));

    dlg.show();
    QTest::keyClicks(dlg.PassphraseEdit(), "mine");
    dlg.HostEdit()->setText("localhost");
    dlg.PortEdit()->setText("10000");
    EXPECT_TRUE(PumpUntil([&] { return !dlg.Passphrase().Waiting(); }));
    EXPECT_EQ(dlg.PassphraseEdit()->text(), "mine");
    EXPECT_EQ(dlg.Passphrase().Remember(), CPassphraseField::ERemember::Write);
}

// What OK asks of the store for the room: the passphrase it has, nothing; another one, to keep
// that; an emptied field, to forget; an empty field for a room it does not know, nothing.
TEST(DlgPassphrase, WhatOkAsksOfTheStore)
{
    CFakeSecretsInPlace secrets;
    secrets->m_kept = {{"client/h:1", "kept"}};
    struct Row
    {
        QString host;
        QString typed; // replaces what the store filled in
        CPassphraseField::ERemember remember;
    };
    const Row rows[] = {
        {"h", "kept", CPassphraseField::ERemember::Nothing},
        {"h", "other", CPassphraseField::ERemember::Write},
        {"h", "", CPassphraseField::ERemember::Forget},
        {"unknown", "", CPassphraseField::ERemember::Nothing},
        {"unknown", "new", CPassphraseField::ERemember::Write},
    };
    for (const Row &row : rows) {
        CDlgClient dlg;
        dlg.m_host = row.host;
        dlg.m_port = "1";
        OnNextModal<CDlgClient>([&row](CDlgClient *d) {
            PumpUntil([d] { return !d->Passphrase().Waiting(); });
            d->PassphraseEdit()->selectAll();
            QTest::keyClick(d->PassphraseEdit(), Qt::Key_Backspace);
            QTest::keyClicks(d->PassphraseEdit(), row.typed);
            QTest::keyClick(d->PassphraseEdit(), Qt::Key_Return);
        });
        ASSERT_EQ(dlg.DoModal(), IDOK) << row.host.toStdString();
        EXPECT_EQ(dlg.m_passphrase, row.typed);
        EXPECT_EQ(dlg.m_remember, row.remember)
            << row.host.toStdString() << " " << row.typed.toStdString();
    }
}

// OK waits for the store's answer about the room, so that Enter at once still takes the
// passphrase it keeps; a store that never answers holds OK back for kReadWait, no longer.
TEST(DlgPassphrase, OkWaitsForTheStoreButNotLong)
{
    CFakeSecretsInPlace secrets;
    secrets->m_kept = {{"client/localhost:10000", "kept"}};
    secrets->m_answerAfterMs = 200;
    {
        CDlgClient dlg;
        dlg.m_host = "localhost";
        dlg.m_port = "10000";
        bool waited = false;
        OnNextModal<CDlgClient>([&waited](CDlgClient *d) {
            QTest::keyClick(d->HostEdit(), Qt::Key_Return);
            waited = d->isVisible();
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_TRUE(waited);
        EXPECT_EQ(dlg.m_passphrase, "kept");
    }
    secrets->m_answerAfterMs.reset();
    CDlgServer dlg;
    dlg.m_port = 10000;
    OnNextModal<CDlgServer>([](CDlgServer *d) { QTest::keyClick(d->PortEdit(), Qt::Key_Return); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_GE(clock.elapsed(), CPassphraseField::kReadWait.count() - 100);
    EXPECT_EQ(dlg.m_passphrase, "");
    EXPECT_EQ(dlg.m_remember, CPassphraseField::ERemember::Nothing);
}
