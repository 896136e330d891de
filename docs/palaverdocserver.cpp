#include "docs/palaverdocserver.h"

#include "docs/chatlines.h"
#include "docs/dlgserver.h"
#include "docs/serverlink.h"
#include "framework/dialog.h"

CPalaverDocServer::CPalaverDocServer() = default;

CPalaverDocServer::~CPalaverDocServer()
{
    // Stop joins the I/O thread before anything the callbacks use goes away; an I/O
    // thread waiting for room for its next line goes on.
    if (m_spServer) {
        Backlog().Release();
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
        m_spServer.reset(new CServerLink(*this, Backlog(), m_listeningPort));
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
