#include "conversation/palaverdocclient.h"

#include "chat/client.h"
#include "conversation/chattext.h"
#include "conversation/dlgclient.h"
#include "conversation/dlgserver.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "framework/doctemplate.h"
#include "res/settings.h"
#include "shell/childframe.h"
#include "tests/conversation/fakesecrets.h"
#include "tests/support/frames.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QSettings>

#include <memory>
#include <optional>

using namespace PalaverTest;

namespace {

class RoomKeyTest : public ::testing::Test
{
protected:
    void TearDown() override { DeleteChildFrames(); }

    CPalaverDocServer *OpenServer(const QString &passphrase)
    {
        OnNextModal<CDlgServer>([passphrase](CDlgServer *dlg) {
            dlg->PortEdit()->setText("0");
            dlg->PassphraseEdit()->setText(passphrase);
            dlg->accept();
        });
        return static_cast<CPalaverDocServer *>(m_serverTemplate->OpenDocumentFile());
    }

    CPalaverDocClient *OpenClient(std::uint16_t port, const QString &passphrase)
    {
        OnNextModal<CDlgClient>([port, passphrase](CDlgClient *dlg) {
            dlg->HostEdit()->setText("127.0.0.1");
            dlg->PortEdit()->setText(QString::number(port));
            dlg->PassphraseEdit()->setText(passphrase);
            dlg->accept();
        });
        return static_cast<CPalaverDocClient *>(m_clientTemplate->OpenDocumentFile());
    }

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }

    std::unique_ptr<CDocTemplate> m_serverTemplate =
        CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(128);
    std::unique_ptr<CDocTemplate> m_clientTemplate =
        CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(128);
};

// The files of the test's settings and data folders (the settings file among them) whose
// bytes hold text.
QStringList FilesHolding(const QString &text)
{
    QSettings().sync();
    QStringList holding;
    for (const char *folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        QDirIterator files(qEnvironmentVariable(folder), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8()))
                holding << file.fileName();
        }
    }
    return holding;
}

} // namespace

// A window of a room with a passphrase says so in its first line, before anything of the
// network; one without says nothing of it. The dialogs' passphrases go to the secret store
// under their rooms, and nowhere into the settings.
TEST_F(RoomKeyTest, EncryptedWindowsSaySoFirstAndTheirPassphrasesAreKept)
{
    CFakeSecretsInPlace secrets;
    CPalaverDocServer *server = OpenServer("pw one");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    EXPECT_EQ(Text(server), "\n" + ChatText::EncryptedLine());
    EXPECT_EQ(server->GetTitle(), "server:0");

    const std::uint16_t port = server->GetListeningPort();
    CPalaverDocClient *plain = OpenClient(port, "");
    ASSERT_NE(plain, nullptr);
    CPalaverDocClient *client = OpenClient(port, "pw one");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(
        PumpUntil([&] { return Text(client).startsWith("\n" + ChatText::EncryptedLine()); }));
    EXPECT_FALSE(Text(plain).contains(ChatText::EncryptedLine())) << Text(plain).toStdString();

    ASSERT_TRUE(PumpUntil([&] { return secrets->m_kept.size() == 2; }));
    EXPECT_EQ(secrets->m_kept["server/0"], "pw one");
    EXPECT_EQ(secrets->m_kept["client/127.0.0.1:" + QString::number(port)], "pw one");
    EXPECT_EQ(FilesHolding("pw one"), QStringList());
}

// Where no secret service runs (the tests have no session bus), a passphrase is not kept, and
// the first window that has one to keep says so, once in the program's run; nothing of it goes
// into the settings instead.
TEST_F(RoomKeyTest, WithoutASecretServiceTheFirstWindowSaysSoOnce)
{
    const QString notKept = QStringLiteral("合言葉は記憶されません");
    CPalaverDocServer *first = OpenServer("secret words");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(first).contains(notKept); }))
        << Text(first).toStdString();
    EXPECT_EQ(Text(first).count(notKept), 1);

    CPalaverDocServer *second = OpenServer("secret words");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return second->GetListeningPort() != 0; }));
    PumpFor(200ms);
    EXPECT_EQ(Text(second), "\n" + ChatText::EncryptedLine());

    EXPECT_EQ(FilesHolding("secret words"), QStringList());
}

// A client window and a server window of one passphrase talk through TLS; a client window with
// another passphrase gets one line that says so, and does not try again by itself with it,
// retrying or not; the server window shows nothing of it.
TEST_F(RoomKeyTest, OnePassphraseTalksAndAWrongOneIsToldOnce)
{
    CFakeSecretsInPlace secrets;
    QSettings().setValue(QStringLiteral("AutoReconnect"), true);
    CPalaverDocClient::SetRetryTiming({10ms, 40ms, 400ms, 300ms, 100ms});
    CPalaverDocServer *server = OpenServer("shared words");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    const std::uint16_t port = server->GetListeningPort();

    CPalaverDocClient *client = OpenClient(port, "shared words");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(server).contains(">Accept"); }));
    const std::string said = "秘密の話";
    ASSERT_TRUE(client->m_spClient->Send(said.data(), said.size()));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\n秘密の話"); }))
        << Text(client).toStdString();
    EXPECT_EQ(Text(client), "\n" + ChatText::EncryptedLine() + "\n秘密の話");
    ASSERT_TRUE(PumpUntil([&] { return Text(server).endsWith(">秘密の話"); }));

    CPalaverDocClient *wrong = OpenClient(port, "other words");
    ASSERT_NE(wrong, nullptr);
    const QString refused =
        QStringLiteral("合言葉が違います。サーバーと同じ合言葉で接続し直してください。");
    ASSERT_TRUE(PumpUntil([&] { return Text(wrong).contains(refused); }))
        << Text(wrong).toStdString();
    PumpFor(300ms);
    EXPECT_EQ(Text(wrong), "\n" + ChatText::EncryptedLine() + "\n" + refused);
    EXPECT_FALSE(wrong->RetryPending());
    EXPECT_TRUE(wrong->CanReconnect());
    EXPECT_EQ(Text(server).count(">Accept"), 1);

    QSettings().remove(QStringLiteral("AutoReconnect"));
    CPalaverDocClient::SetRetryTiming({});
}
