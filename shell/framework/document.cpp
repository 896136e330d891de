#include "shell/framework/document.h"

#include <QFileInfo>

#include <algorithm>

CDocument::CDocument() = default;

CDocument::~CDocument()
{
    for (CView *view : m_views)
        view->m_document = nullptr;
}

bool CDocument::OnNewDocument()
{
    SetPathName({});
    SetModifiedFlag(false);
    return true;
}

bool CDocument::OnOpenDocument(const QString &)
{
    return false;
}

bool CDocument::OnSaveDocument(const QString &)
{
    return false;
}

void CDocument::SetTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit TitleChanged(m_title);
}

void CDocument::SetPathName(const QString &path)
{
    m_pathName = path;
    if (!path.isEmpty())
        SetTitle(QFileInfo(path).fileName());
}

void CDocument::SetModifiedFlag(bool modified)
{
    m_modified = modified;
}

void CDocument::AddView(CView *view)
{
    m_views.push_back(view);
    view->m_document = this;
}

void CDocument::RemoveView(CView *view)
{
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
    view->m_document = nullptr;
}

CView::~CView()
{
    if (m_document)
        m_document->RemoveView(this);
}
