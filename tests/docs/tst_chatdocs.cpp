#include "docs/palaverdocserver.h"

#include "docs/dlgclient.h"
#include "docs/dlgserver.h"
#include "docs/palaverdocclient.h"
#include "docs/palaverview.h"
#include "shell/childframe.h"
#include "shell/framework/doctemplate.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QLineEdit>
#include <QTest>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>

using PalaverTest::OnNextModal;
using PalaverTest::PumpUntil;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string Frame(const std::string &payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    return frame + payload;
}

// Reads one frame from a blocking socket (with a receive time-out set).
std::string ReadFrame(tcp::socket &socket)
{
    unsigned char header[4];
    asio::read(socket, asio::buffer(header));
    const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t(header[3]) << 24;
    std::string payload(n, '\0');
    asio::read(socket, asio::buffer(payload));
    return payload;
}

void SetReceiveTimeout(tcp::socket &socket)
{
    const timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class ChatDocsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QList<QPointer<CChildFrame>> frames;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *frame = qobject_cast<CChildFrame *>(w))
                frames.append(frame);
        }
        for (const QPointer<CChildFrame> &frame : frames)
            delete frame.data();
    }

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
    asio::io_context m_io;
};

} // namespace

// The server window logs what arrives up to a zero byte but relays every byte,
// empty payloads included, to every connection, the sender's too.
TEST_F(ChatDocsTest, ServerLogsAndRelaysPayloadsByteForByte)
{
    CPalaverDocServer *server = OpenServer("0");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), server->GetListeningPort());

    tcp::socket a(m_io), b(m_io);
    a.connect(endpoint);
    b.connect(endpoint);
    SetReceiveTimeout(a);
    SetReceiveTimeout(b);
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
        asio::write(a, asio::buffer(Frame(row.payload)));
        EXPECT_EQ(ReadFrame(a), row.payload);
        EXPECT_EQ(ReadFrame(b), row.payload);
        ASSERT_TRUE(PumpUntil([&] { return Text(server).endsWith("\n" + row.line); }))
            << Text(server).toStdString();
    }

    b.close();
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
    tcp::acceptor acceptor(m_io, {asio::ip::address_v4::loopback(), 0});
    CPalaverDocClient *client =
        OpenClient("127.0.0.1", QString::number(acceptor.local_endpoint().port()));
    ASSERT_NE(client, nullptr);
    tcp::socket peer = acceptor.accept();
    asio::write(peer, asio::buffer(Frame("abc") + Frame(std::string("x\0y", 3)) + Frame("") + Frame("end")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("end"); }));
    EXPECT_EQ(Text(client), "\nabc\nx\n\nend");

    peer.close();
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("End of file"); }));
}
