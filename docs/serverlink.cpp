#include "docs/serverlink.h"

#include "docs/chatlines.h"

CServerLink::CServerLink(Quoin::CQPostMessageToUIThread<QString> &lines, CLineBacklog &backlog,
                         std::atomic<std::uint16_t> &port)
    : m_lines(lines)
    , m_backlog(backlog)
    , m_port(port)
{
}

CServerLink::~CServerLink()
{
    m_backlog.Release();
    Stop();
}

void CServerLink::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    Post(ChatLines::ReceiveLine(ChatLines::AddressText(socket), ChatLines::PayloadText(payload)));
    Broadcast(payload.data(), payload.size());
}

void CServerLink::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    Post(ChatLines::AcceptLine(ChatLines::AddressText(socket)));
}

void CServerLink::OnError(boost::asio::ip::tcp::socket &, const boost::system::error_code &error)
{
    Post(ChatLines::ErrorLine(error));
}

// A port that cannot be bound ends the I/O thread here; say so in the window
// rather than leave a server that silently accepts nothing.
void CServerLink::OnException(const std::exception &e)
{
    Post(ChatLines::ExceptionLine(e));
}

void CServerLink::OnListen(const boost::asio::ip::tcp::endpoint &endpoint)
{
    m_port.store(endpoint.port());
}

void CServerLink::Post(const std::wstring &line)
{
    QString text = QString::fromStdWString(line);
    m_backlog.Admit(CLineBacklog::Size(std::size_t(text.size())));
    m_lines.Post(text);
}
