#include "docs/palaverdocclient.h"

#include "chat/client.h"
#include "docs/chatlines.h"
#include "docs/dlgclient.h"
#include "framework/dialog.h"
#include "res/settings.h"

#include <memory>

namespace {

// The document's side of the client: every event becomes one line posted to
// the document. Connects from its constructor. Callbacks on the I/O thread.
class CClient : public CChat::CClient
{
public:
    CClient(CPalaverDocClient *doc, const char *host, const char *port)
        : m_doc(doc)
    {
        m_doc->Backlog().SetResume([this](CLineBacklog::CSource) { ResumeReading(); });
        SetConnectTimeout(CPalaverDocClient::ConnectTimeout());
        Connect(std::string(host), std::string(port));
    }

private:
    // The lines of what the server sends; they hold the connection's reads back while the
    // window is far behind with them.
    static constexpr CLineBacklog::CSource kReceived = 1;

    void OnReceive(const std::vector<char> &payload) override
    {
        Post(ChatLines::PayloadText(payload), kReceived);
    }
    void OnException(const std::exception &e) override { Post(ChatLines::ExceptionLine(e)); }
    void OnError(const boost::system::error_code &error) override { Post(ChatLines::ErrorLine(error)); }

    void Post(const std::wstring &line, CLineBacklog::CSource source = CLineBacklog::kNoSource)
    {
        QString text = QString::fromStdWString(line);
        if (!m_doc->Backlog().Admit(source, CLineBacklog::Size(std::size_t(text.size()))))
            PauseReading();
        m_doc->Post(text);
    }

    CPalaverDocClient *m_doc;
};

} // namespace

CPalaverDocClient::CPalaverDocClient() = default;

std::chrono::milliseconds CPalaverDocClient::ConnectTimeout()
{
    return Settings::ConnectTimeout();
}

CPalaverDocClient::~CPalaverDocClient()
{
    // Close joins the I/O thread before anything the callbacks use goes away; an I/O
    // thread waiting for room for its next line goes on.
    if (m_spClient) {
        Backlog().Release();
        m_spClient->Close();
        m_spClient.reset();
    }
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
        m_spClient.reset(new CClient(this, narrowHost.c_str(), narrowPort.c_str()));
    } catch (const std::exception &e) {
        AfxMessageBox(QString::fromStdWString(ChatLines::ExceptionLine(e)));
        return false;
    }
    SetTitle(QStringLiteral("%1:%2").arg(host, port));
    return true;
}
