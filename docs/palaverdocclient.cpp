#include "docs/palaverdocclient.h"

#include "docs/chatlines.h"
#include "docs/chattext.h"
#include "docs/clientlink.h"
#include "docs/dlgclient.h"
#include "framework/dialog.h"
#include "res/settings.h"

#include <boost/make_shared.hpp>

#include <algorithm>

CPalaverDocClient::CPalaverDocClient()
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &CPalaverDocClient::DoRetry);
}

std::chrono::milliseconds CPalaverDocClient::ConnectTimeout()
{
    return Settings::ConnectTimeout();
}

CPalaverDocClient::~CPalaverDocClient()
{
    // The link closes and joins its I/O thread before anything its callbacks use goes away.
    m_retry.stop();
    m_spClient.reset();
}

bool CPalaverDocClient::OnNewDocument()
{
    if (!CPalaverDoc::OnNewDocument())
        return false;
    QString host;
    QString port;
    {
        CDlgClient dlg;
        dlg.m_host = QStringLiteral("localhost");
        dlg.m_port = QStringLiteral("10000");
        if (dlg.DoModal() != IDOK)
            return false;
        host = dlg.m_host;
        port = dlg.m_port;
    }
    return Connect(host, port);
}

bool CPalaverDocClient::Connect(const QString &host, const QString &port)
{
    try {
        const std::string narrowPort = ChatLines::LocaleText(port.toStdWString());
        const std::string narrowHost = ChatLines::LocaleText(host.toStdWString());
        const auto link = boost::make_shared<CClientLink>(*this, Backlog(), &m_endSignal);
        link->SetConnectTimeout(ConnectTimeout());
        link->Connect(narrowHost, narrowPort);
        m_spClient = link;
        m_host = narrowHost;
        m_port = narrowPort;
    } catch (const std::exception &e) {
        AfxMessageBox(ChatText::ExceptionLine(e));
        return false;
    }
    SetTitle(QStringLiteral("%1:%2").arg(host, port));
    return true;
}

CClientLink *CPalaverDocClient::Link() const
{
    return static_cast<CClientLink *>(m_spClient.get());
}

bool CPalaverDocClient::CanReconnect() const
{
    return m_spClient && Link()->End() != CClientLink::EEnd::None;
}

void CPalaverDocClient::Reconnect()
{
    if (!CanReconnect())
        return;
    m_retry.stop();
    TryAgain(true);
}

// A lost connection starts the retries afresh; a failed retry waits twice as long as the last.
void CPalaverDocClient::OnLinkEnded()
{
    if (!m_spClient || m_endSeen)
        return;
    const CClientLink::EEnd end = Link()->End();
    if (end == CClientLink::EEnd::None)
        return; // a try started since
    m_endSeen = true;
    if (end == CClientLink::EEnd::Lost) {
        m_retrying = Settings::AutoReconnect();
        m_retryPause = kFirstRetryPause;
        m_lastReport.invalidate();
    } else if (m_retrying) {
        m_retryPause = std::min(2 * m_retryPause, kLongestRetryPause);
    }
    if (m_retrying)
        m_retry.start(m_retryPause);
}

void CPalaverDocClient::DoRetry()
{
    if (!CanReconnect())
        return;
    const bool report =
        !m_lastReport.isValid() || m_lastReport.elapsed() >= qint64(kRetryReportInterval.count());
    if (report)
        m_lastReport.start();
    TryAgain(report);
}

// The link's previous I/O thread has ended, so closing it waits for nothing.
void CPalaverDocClient::TryAgain(bool report)
{
    m_endSeen = false;
    CClientLink *link = Link();
    link->SetConnectTimeout(ConnectTimeout());
    link->Reconnect(m_host, m_port, report);
}
