#include "shell/app.h"

#include "docs/palaverdocclient.h"
#include "docs/palaverdocserver.h"
#include "docs/palaverview.h"
#include "res/resource.h"
#include "shell/childframe.h"
#include "shell/framework/doctemplate.h"
#include "shell/framework/winapp.h"
#include "shell/mainframe.h"

#include <QApplication>

#include <clocale>

namespace {
CPalaverApp *g_app = nullptr;
} // namespace

CPalaverApp::CPalaverApp()
{
    g_app = this;
}

CPalaverApp::~CPalaverApp()
{
    // The chat windows close before the templates that made them go.
    m_mainFrame.reset();
    g_app = nullptr;
}

CPalaverApp *CPalaverApp::Instance()
{
    return g_app;
}

bool CPalaverApp::InitInstance()
{
    std::setlocale(LC_ALL, "");
    SetRegistryKey(QStringLiteral("アプリケーション ウィザードで生成されたローカル アプリケーション"));
    QCoreApplication::setApplicationName(QStringLiteral("Palaver"));
    QApplication::setApplicationDisplayName(QStringLiteral("Palaver"));

    m_serverTemplate = CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(IDR_MAINFRAME);
    m_clientTemplate = CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(IDR_MAINFRAME);

    m_mainFrame = std::make_unique<CMainFrame>();
    if (!m_mainFrame->LoadFrame()) {
        m_mainFrame.reset();
        return false;
    }
    AfxSetMainWnd(m_mainFrame.get());
    m_serverTemplate->SetMainFrame(m_mainFrame.get());
    m_clientTemplate->SetMainFrame(m_mainFrame.get());
    m_mainFrame->show();
    return true;
}

void CPalaverApp::OnFileNewServer()
{
    m_serverTemplate->OpenDocumentFile();
}

void CPalaverApp::OnFileNewClient()
{
    m_clientTemplate->OpenDocumentFile();
}
