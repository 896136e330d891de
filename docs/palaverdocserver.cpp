#include "docs/palaverdocserver.h"

#include "chat/server.h"
#include "docs/chatlines.h"
#include "docs/dlgserver.h"
#include "shell/framework/dialog.h"

namespace {

// The document's side of the server: every event becomes one line posted to
// the document; every received payload is relayed unchanged. I/O thread only.
class CServer : public CChat::CServer
{
public:
    explicit CServer(CPalaverDocServer *doc)
        : m_doc(doc)
    {
    }

private:
    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override
    {
        const std::wstring line =
            ChatLines::ReceiveLine(ChatLines::AddressText(socket), ChatLines::PayloadText(payload));
        Post(line);
        Broadcast(payload.data(), payload.size());
    }

    void OnAccept(boost::asio::ip::tcp::socket &socket) override
    {
        Post(ChatLines::AcceptLine(ChatLines::AddressText(socket)));
    }

    void OnError(boost::asio::ip::tcp::socket &, const boost::system::error_code &error) override
    {
        Post(ChatLines::ErrorLine(error));
    }

    // A port that cannot be bound ends the I/O thread here; say so in the window
    // rather than leave a server that silently accepts nothing.
    void OnException(const std::exception &e) override { Post(ChatLines::ExceptionLine(e)); }

    void OnListen(const boost::asio::ip::tcp::endpoint &endpoint) override
    {
        m_doc->SetListeningPort(endpoint.port());
    }

    void Post(const std::wstring &line) { m_doc->Post(QString::fromStdWString(line)); }

    CPalaverDocServer *m_doc;
};

} // namespace

CPalaverDocServer::CPalaverDocServer() = default;

CPalaverDocServer::~CPalaverDocServer()
{
    // Stop joins the I/O thread before anything the callbacks use goes away.
    if (m_spServer) {
        m_spServer->Stop();
        m_spServer.reset();
    }
}

bool CPalaverDocServer::OnNewDocument()
{
    if (!CPalaverDoc::OnNewDocument())
        return false;
    quint32 port = 0;
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        if (dlg.DoModal() != IDOK)
            return false;
        port = dlg.m_port;
    }
    // The field is 32 bits wide; only the low 16 bits are a port.
    return Listen(static_cast<std::uint16_t>(port & 0xFFFFu));
}

bool CPalaverDocServer::Listen(std::uint16_t port)
{
    try {
        m_spServer.reset(new CServer(this));
        m_spServer->Start(port);
    } catch (const std::exception &e) {
        // Out of memory or threads: nothing listens, so there is no window to keep.
        m_spServer.reset();
        AfxMessageBox(QString::fromStdWString(ChatLines::ExceptionLine(e)));
        return false;
    }
    SetTitle(QStringLiteral("server:%1").arg(port));
    return true;
}
