#include "framework/document.h"

#include "framework/winapp.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>

namespace {
bool g_promptsEnabled = true;
} // namespace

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

bool CDocument::DoFileSave()
{
    return DoSave(m_pathName);
}

bool CDocument::DoSave(const QString &path)
{
    QString target = path;
    if (target.isEmpty()) {
        QString proposed = m_title;
        if (!proposed.endsWith(QLatin1String(".html"), Qt::CaseInsensitive))
            proposed =
                proposed.replace(QLatin1Char(':'), QLatin1Char('_')) + QStringLiteral(".html");
        target = QFileDialog::getSaveFileName(MainWindow(), QStringLiteral("名前を付けて保存"),
                                              proposed, FileFilter());
        if (target.isEmpty())
            return false;
    }
    if (!OnSaveDocument(target))
        return false;
    SetPathName(target);
    SetModifiedFlag(false);
    RememberRecentFile(target);
    return true;
}

bool CDocument::SaveModified()
{
    if (!g_promptsEnabled || !IsModified())
        return true;
    const auto answer = QMessageBox::question(
        MainWindow(), AppTitle(), QStringLiteral("%1 への変更を保存しますか?").arg(m_title),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel)
        return false;
    if (answer == QMessageBox::No)
        return true;
    return DoFileSave();
}

void CDocument::SetPromptsEnabled(bool enabled)
{
    g_promptsEnabled = enabled;
}

QString CDocument::FileFilter()
{
    return QStringLiteral("会話 (*.html *.htm);;テキスト (*.txt);;すべてのファイル (*)");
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
