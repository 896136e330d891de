#include "docs/clientlink.h"

#include "docs/chattext.h"

CClientLink::CClientLink(CLinkLines<CChat::CClient>::CPoster &lines, CLineBacklog &backlog)
    : m_lines(*this, lines, backlog)
{
}

CClientLink::~CClientLink()
{
    m_lines.Shut();
}

// The server's lines hold the connection's reads back while the window is far behind with them.
void CClientLink::OnReceive(const std::vector<char> &payload)
{
    m_lines.Post(ChatText::PayloadText(payload), true);
}

void CClientLink::OnException(const std::exception &e)
{
    m_lines.Post(ChatText::ExceptionLine(e));
}

void CClientLink::OnError(const boost::system::error_code &error)
{
    m_lines.Post(ChatText::ErrorLine(error));
}
