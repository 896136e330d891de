#include "conversation/serverlink.h"

#include "conversation/chattext.h"

CServerLink::CServerLink(CLinkLines<CChat::CServer>::CPoster &lines,
                         CLineBacklog &backlog,
                         std::atomic<std::uint16_t> &port)
    : m_lines(*this, lines, backlog)
    , m_port(port)
{
    // The window's own files, dialogs and threads need descriptors too: a flood of connections
    // leaves them these.
    CChat::CLimits limits;
    limits.m_spareDescriptors = kSpareDescriptors;
    SetLimits(limits);
}

CServerLink::~CServerLink()
{
    m_lines.Shut();
}

// A line from a session whose lines pile up while the window is behind pauses that session:
// the line itself still goes.
void CServerLink::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    m_lines.Post(ChatText::ReceiveLine(ChatText::AddressText(socket), payload), &socket);
    Broadcast(payload.data(), payload.size());
}

void CServerLink::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    m_lines.Post(ChatText::AcceptLine(ChatText::AddressText(socket)), &socket);
}

void CServerLink::OnError(boost::asio::ip::tcp::socket &, const boost::system::error_code &error)
{
    m_lines.Post(ChatText::ErrorLine(error));
}

// A port that cannot be bound ends the I/O thread here; say so in the window
// rather than leave a server that silently accepts nothing.
void CServerLink::OnException(const std::exception &e)
{
    m_lines.Post(ChatText::ExceptionLine(e));
}

void CServerLink::OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CChat::CRefusal why)
{
    if (m_refusals.Report(peer.address()))
        m_lines.Post(ChatText::RefuseLine(QString::fromStdString(peer.address().to_string()), why));
}

void CServerLink::OnListen(const boost::asio::ip::tcp::endpoint &endpoint)
{
    m_port.store(endpoint.port());
}
