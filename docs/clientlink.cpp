#include "docs/clientlink.h"

#include "docs/chattext.h"
#include "quoin/signal.h"

CClientLink::CClientLink(CLinkLines<CChat::CClient>::CPoster &lines,
                         CLineBacklog &backlog,
                         Quoin::CQPostSignalToUIThread *ended)
    : m_lines(*this, lines, backlog)
    , m_ended(ended)
{
}

CClientLink::~CClientLink()
{
    m_lines.Shut();
}

// The previous I/O thread is joined before the end is cleared, so none of its news lingers.
// A connection that cannot even start (no thread to be had) ends as a failed one does.
void CClientLink::Reconnect(const std::string &host, const std::string &port, bool report)
{
    Close();
    m_end = EEnd::None;
    m_reportFailure = report;
    try {
        Connect(host, port);
    } catch (const std::exception &e) {
        OnException(e);
    }
}

// The server's lines hold the connection's reads back while the window is far behind with them.
void CClientLink::OnReceive(const std::vector<char> &payload)
{
    m_lines.Post(ChatText::PayloadText(payload), true);
}

void CClientLink::OnException(const std::exception &e)
{
    if (m_reportFailure)
        m_lines.Post(ChatText::ExceptionLine(e));
    Ended(EEnd::Failed);
}

void CClientLink::OnError(const boost::system::error_code &error)
{
    m_lines.Post(ChatText::ErrorLine(error));
    Ended(EEnd::Lost);
}

// The first end counts: an exception after a failed read still means the connection was lost.
void CClientLink::Ended(EEnd end)
{
    EEnd none = EEnd::None;
    m_end.compare_exchange_strong(none, end);
    if (m_ended)
        m_ended->Post();
}
