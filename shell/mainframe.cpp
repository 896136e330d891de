#include "shell/mainframe.h"

#include "docs/saywnd.h"
#include "res/resource.h"
#include "shell/app.h"

#include <QMenuBar>

CMainFrame::CMainFrame() = default;

CMainFrame::~CMainFrame() = default;

bool CMainFrame::LoadFrame()
{
    SetAppTitle(QStringLiteral("Palaver"));
    if (!CreateMenuBar() || !CreateDockingWindows())
        return false;
    resize(900, 600);
    return true;
}

bool CMainFrame::CreateMenuBar()
{
    QMenu *file = menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
    QAction *newClient = file->addAction(QStringLiteral("クライアント新規接続(&C)"));
    connect(newClient, &QAction::triggered, this, [] { CPalaverApp::Instance()->OnFileNewClient(); });
    QAction *newServer = file->addAction(QStringLiteral("サーバー新規起動(&S)"));
    connect(newServer, &QAction::triggered, this, [] { CPalaverApp::Instance()->OnFileNewServer(); });
    file->addSeparator();
    QAction *exit = file->addAction(QStringLiteral("アプリケーションの終了(&X)"));
    connect(exit, &QAction::triggered, this, &QWidget::close);
    return true;
}

bool CMainFrame::CreateDockingWindows()
{
    m_wndSayWnd = new CSayWnd(this);
    if (!m_wndSayWnd->Create(QStringLiteral("発言ウィンドウ"), this, QSize(200, 200), ID_VIEW_SAYWND,
                             QStringLiteral("SayPane"))
        || !m_wndSayWnd->OnCreate())
        return false;
    addDockWidget(Qt::RightDockWidgetArea, m_wndSayWnd);
    resizeDocks({m_wndSayWnd}, {200}, Qt::Horizontal);
    return true;
}
