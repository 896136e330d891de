#include "docs/serverlink.h"

#include "docs/chatlines.h"

CServerLink::CServerLink(Quoin::CQPostMessageToUIThread<QString> &lines, CLineBacklog &backlog,
                         std::atomic<std::uint16_t> &port)
    : m_lines(lines)
    , m_backlog(backlog)
    , m_port(port)
{
    // The window's own files, dialogs and threads need descriptors too: a flood of connections
    // leaves them these.
    CChat::CLimits limits;
    limits.m_spareDescriptors = kSpareDescriptors;
    SetLimits(limits);
    m_backlog.SetResume([this](CLineBacklog::CSource session) { ResumeReading(session); });
}

CServerLink::~CServerLink()
{
    m_backlog.Release();
    Stop();
}

void CServerLink::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    Post(ChatLines::ReceiveLine(ChatLines::AddressText(socket), ChatLines::PayloadText(payload)),
         &socket);
    Broadcast(payload.data(), payload.size());
}

void CServerLink::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    Post(ChatLines::AcceptLine(ChatLines::AddressText(socket)), &socket);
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

// A line from a session whose lines pile up while the window is behind pauses that session:
// the line itself still goes.
void CServerLink::Post(const std::wstring &line, const boost::asio::ip::tcp::socket *from)
{
    QString text = QString::fromStdWString(line);
    const CLineBacklog::CSource source = from ? SessionId(*from) : CLineBacklog::kNoSource;
    if (!m_backlog.Admit(source, CLineBacklog::Size(std::size_t(text.size()))))
        PauseReading(*from);
    m_lines.Post(text);
}
