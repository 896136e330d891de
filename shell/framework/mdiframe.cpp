#include "shell/framework/mdiframe.h"

#include "shell/framework/cmdupdates.h"
#include "shell/framework/document.h"
#include "shell/framework/mdichild.h"

#include <QCloseEvent>
#include <QMdiArea>
#include <QTabBar>

CMDIFrameWndEx::CMDIFrameWndEx(QWidget *parent)
    : QMainWindow(parent)
    , m_mdiArea(new QMdiArea(this))
{
    m_mdiArea->setViewMode(QMdiArea::TabbedView);
    m_mdiArea->setTabsClosable(true);
    m_mdiArea->setTabsMovable(true);
    m_mdiArea->setDocumentMode(true);
    m_mdiArea->setObjectName(QStringLiteral("DocumentArea"));
    setCentralWidget(m_mdiArea);
    connect(m_mdiArea, &QMdiArea::subWindowActivated, this, &CMDIFrameWndEx::OnSubWindowActivated);
}

CMDIFrameWndEx::~CMDIFrameWndEx()
{
    // ~QWidget closes the sub-windows, and the area then announces a new active one:
    // by that time this is no longer a CMDIFrameWndEx, so no slot of it may run.
    disconnect(m_mdiArea, nullptr, this, nullptr);
}

CMDIChildWndEx *CMDIFrameWndEx::GetActiveFrame() const
{
    // currentSubWindow, not activeSubWindow: the latter is null whenever the main
    // window itself is not the active window (a dialog or another program on top).
    return qobject_cast<CMDIChildWndEx *>(m_mdiArea->currentSubWindow());
}

CDocument *CMDIFrameWndEx::GetActiveDocument() const
{
    CMDIChildWndEx *frame = GetActiveFrame();
    return frame ? frame->GetActiveDocument() : nullptr;
}

void CMDIFrameWndEx::AddChildFrame(CMDIChildWndEx *frame, bool makeVisible)
{
    m_mdiArea->addSubWindow(frame);
    if (CDocument *document = frame->GetActiveDocument())
        connect(document, &CDocument::TitleChanged, this, &CMDIFrameWndEx::UpdateFrameTitle);
    if (makeVisible) {
        frame->show();
        m_mdiArea->setActiveSubWindow(frame);
    }
}

QList<CMDIChildWndEx *> CMDIFrameWndEx::ChildFrames() const
{
    QList<CMDIChildWndEx *> frames;
    for (QMdiSubWindow *window : m_mdiArea->subWindowList()) {
        if (auto *frame = qobject_cast<CMDIChildWndEx *>(window))
            frames.append(frame);
    }
    return frames;
}

void CMDIFrameWndEx::SetAppTitle(const QString &title)
{
    m_appTitle = title;
    UpdateFrameTitle();
}

void CMDIFrameWndEx::closeEvent(QCloseEvent *event)
{
    // Closing the main window closes every document window first; one that
    // refuses keeps the program open.
    for (QMdiSubWindow *window : m_mdiArea->subWindowList()) {
        if (!window->close()) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void CMDIFrameWndEx::OnSubWindowActivated(QMdiSubWindow *window)
{
    UpdateFrameTitle();
    emit ActiveFrameChanged(qobject_cast<CMDIChildWndEx *>(window));
    CCommandUpdates::UpdateAll();
}

void CMDIFrameWndEx::UpdateFrameTitle()
{
    const CDocument *document = GetActiveDocument();
    if (document && !document->GetTitle().isEmpty())
        setWindowTitle(m_appTitle + QStringLiteral(" - ") + document->GetTitle());
    else
        setWindowTitle(m_appTitle);
}
