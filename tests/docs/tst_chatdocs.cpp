#include "docs/palaverdocserver.h"

#include "docs/dlgclient.h"
#include "docs/dlgserver.h"
#include "docs/palaverdocclient.h"
#include "docs/palaverview.h"
#include "shell/childframe.h"
#include "shell/framework/doctemplate.h"
#include "tests/chat/peer.h"
#include "tests/support/frames.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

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
    for (const std::string &payload : {std::string("abc"), std::string("x\0y", 3), std::string(), std::string("end")}) {
        const Bytes frame = Frame(payload);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer.Send(frames));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("end"); }));
    EXPECT_EQ(Text(client), "\nabc\nx\n\nend");

    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("End of file"); }));
}
