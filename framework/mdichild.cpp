#include "framework/mdichild.h"

#include "framework/document.h"

#include <QCloseEvent>

CMDIChildWndEx::CMDIChildWndEx()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

CMDIChildWndEx::~CMDIChildWndEx()
{
    // The view first: a delivery that comes after this finds no view.
    delete widget();
    CDocument *document = m_document;
    m_document = nullptr;
    if (document && document->Views().empty())
        delete document;
}

void CMDIChildWndEx::closeEvent(QCloseEvent *event)
{
    if (m_document && !m_document->SaveModified()) {
        event->ignore();
        return;
    }
    QMdiSubWindow::closeEvent(event);
}

void CMDIChildWndEx::Attach(CDocument *document, QWidget *view)
{
    m_document = document;
    setWidget(view);
    setWindowTitle(document->GetTitle());
    connect(document, &CDocument::TitleChanged, this, &QWidget::setWindowTitle);
}

void CMDIChildWndEx::SetUnreadLines(int lines)
{
    if (lines == m_unreadLines)
        return;
    m_unreadLines = lines;
    emit UnreadLinesChanged(lines);
}
