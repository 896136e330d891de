#include "shell/framework/richedit.h"

#include "shell/framework/convfile.h"
#include "shell/framework/dialog.h"

#include <QMimeData>
#include <QPageLayout>
#include <QPrinter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

CRichEditCntrItem::CRichEditCntrItem(const QImage &image, CRichEditDoc *container)
    : m_image(image)
    , m_container(container)
{
}

CRichEditCntrItem::~CRichEditCntrItem() = default;

CRichEditView::CRichEditView(QWidget *parent)
    : QTextEdit(parent)
{
    setAcceptRichText(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
}

CRichEditDoc *CRichEditView::GetDocument() const
{
    return static_cast<CRichEditDoc *>(CView::GetDocument());
}

void CRichEditView::ReplaceSel(const QString &text, bool canUndo)
{
    QTextDocument *doc = document();
    const bool wasModified = doc->isModified();
    if (!canUndo)
        doc->setUndoRedoEnabled(false);

    QTextCursor cursor = textCursor();
    // Carriage returns belong to the wire's line breaks; a paragraph break stands for each.
    QString plain = text;
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    cursor.insertText(plain);
    setTextCursor(cursor);

    if (!canUndo) {
        doc->setUndoRedoEnabled(true);
        doc->setModified(wasModified);
    }
}

void CRichEditView::Print(QPrinter *printer) const
{
    const QMarginsF mm(m_margins.left() * 25.4, m_margins.top() * 25.4, m_margins.right() * 25.4,
                       m_margins.bottom() * 25.4);
    printer->setPageMargins(mm, QPageLayout::Millimeter);
    document()->print(printer);
}

bool CRichEditView::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasImage() || QTextEdit::canInsertFromMimeData(source);
}

void CRichEditView::insertFromMimeData(const QMimeData *source)
{
    CRichEditDoc *doc = GetDocument();
    if (!source->hasImage() || !doc) {
        QTextEdit::insertFromMimeData(source);
        return;
    }
    const QImage image = qvariant_cast<QImage>(source->imageData());
    if (image.isNull())
        return;
    CRichEditCntrItem *item = doc->AddItem(doc->CreateClientItem(image));
    document()->addResource(QTextDocument::ImageResource, QUrl(item->GetName()), image);
    QTextImageFormat format;
    format.setName(item->GetName());
    format.setWidth(image.width());
    format.setHeight(image.height());
    textCursor().insertImage(format);
}

CRichEditDoc::CRichEditDoc() = default;

CRichEditDoc::~CRichEditDoc() = default;

CRichEditView *CRichEditDoc::GetView() const
{
    for (CView *view : Views()) {
        if (auto *richEdit = dynamic_cast<CRichEditView *>(view))
            return richEdit;
    }
    return nullptr;
}

CRichEditCntrItem *CRichEditDoc::AddItem(std::unique_ptr<CRichEditCntrItem> item)
{
    item->m_container = this;
    item->m_name = QStringLiteral("palaver-item:%1").arg(m_nextItem++);
    m_items.push_back(std::move(item));
    return m_items.back().get();
}

bool CRichEditDoc::OnSaveDocument(const QString &path)
{
    CRichEditView *view = GetView();
    QString error;
    if (view && SaveConversation(*view->document(), path, &error))
        return true;
    AfxMessageBox(QStringLiteral("%1 を保存できません。\n%2").arg(path, error));
    return false;
}

bool CRichEditDoc::OnOpenDocument(const QString &path)
{
    CRichEditView *view = GetView();
    QString error;
    const auto addImage = [this](const QImage &image) {
        return AddItem(CreateClientItem(image))->GetName();
    };
    if (view && LoadConversation(path, *view->document(), addImage, &error)) {
        view->moveCursor(QTextCursor::End);
        return true;
    }
    AfxMessageBox(QStringLiteral("%1 を開けません。\n%2").arg(path, error));
    return false;
}

bool CRichEditDoc::IsModified() const
{
    const CRichEditView *view = GetView();
    return CDocument::IsModified() || (view && view->document()->isModified());
}

void CRichEditDoc::SetModifiedFlag(bool modified)
{
    CDocument::SetModifiedFlag(modified);
    if (CRichEditView *view = GetView())
        view->document()->setModified(modified);
}
