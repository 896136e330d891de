#include "conversation/clientlink.h"

#include "conversation/chattext.h"
#include "quoin/signal.h"

#include <utility>

CClientLink::CClientLink(CLinkLines<CChat::CClient>::CPoster &lines,
                         CLineBacklog &backlog,
                         Quoin::CQPostSignalToUIThread *news)
    : m_lines(*this, lines, backlog)
    , m_news(news)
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
    m_up = false;
    m_keyRefused = false;
    m_reportFailure = report;
    {
        std::lock_guard lock(m_mutex);
        m_failure.clear();
    }
    try {
        Connect(host, port);
    } catch (const std::exception &e) {
        OnException(e);
    }
}

QString CClientLink::Failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

std::optional<QString> CClientLink::TakeMessage()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_message, std::nullopt);
}

void CClientLink::OnConnect()
{
    m_up = true;
    if (m_news)
        m_news->Post();
}

// The server's lines hold the connection's reads back while the window is far behind with them.
void CClientLink::OnReceive(const std::vector<char> &payload)
{
    QString text = ChatText::PayloadText(payload);
    {
        std::lock_guard lock(m_mutex);
        m_message = text;
    }
    m_lines.Post(std::move(text), true);
}

void CClientLink::OnException(const std::exception &e)
{
    if (const auto *failure = dynamic_cast<const CChat::CHandshakeFailure *>(&e))
        m_keyRefused = failure->why() != CChat::CHandshakeFailure::Why::TimedOut;
    Ended(EEnd::Failed, ChatText::ExceptionLine(e));
}

void CClientLink::OnError(const boost::system::error_code &error)
{
    Ended(EEnd::Lost, ChatText::ErrorLine(error));
}

// The first end counts: an exception after a failed read still means the connection was lost.
// A quiet connection keeps the first line of its end, before the end is published.
void CClientLink::Ended(EEnd end, const QString &line)
{
    if (m_reportFailure) {
        m_lines.Post(line);
    } else {
        std::lock_guard lock(m_mutex);
        if (m_failure.isEmpty())
            m_failure = line;
    }
    EEnd none = EEnd::None;
    m_end.compare_exchange_strong(none, end);
    if (m_news)
        m_news->Post();
}
