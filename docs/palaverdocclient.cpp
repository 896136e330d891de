#include "docs/palaverdocclient.h"

#include "docs/chatlines.h"
#include "docs/chattext.h"
#include "docs/clientlink.h"
#include "docs/dlgclient.h"
#include "framework/dialog.h"
#include "res/settings.h"

#include <boost/make_shared.hpp>

CPalaverDocClient::CPalaverDocClient() = default;

std::chrono::milliseconds CPalaverDocClient::ConnectTimeout()
{
    return Settings::ConnectTimeout();
}

CPalaverDocClient::~CPalaverDocClient()
{
    // The link closes and joins its I/O thread before anything its callbacks use goes away.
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
        const auto link = boost::make_shared<CClientLink>(*this, Backlog());
        link->SetConnectTimeout(ConnectTimeout());
        link->Connect(narrowHost, narrowPort);
        m_spClient = link;
    } catch (const std::exception &e) {
        AfxMessageBox(ChatText::ExceptionLine(e));
        return false;
    }
    SetTitle(QStringLiteral("%1:%2").arg(host, port));
    return true;
}
