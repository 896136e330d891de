#include "framework/richedit.h"

#include "framework/convfile.h"
#include "framework/dialog.h"
#include "framework/doctemplate.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <QTextObjectInterface>
#include <QUrl>

#include <utility>

namespace {

constexpr QChar kZeroWidthSpace(0x200B);

// Draws the pictures of the text. The view's line-by-line layout has no picture support of
// its own; the picture is the document's image resource of the format's name, at the
// format's size when it has one.
class CPictureHandler : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument *doc, int, const QTextFormat &format) override
    {
        const QTextImageFormat image = format.toImageFormat();
        const QSizeF natural = Image(doc, image).size();
        QSizeF size(image.width() > 0 ? image.width() : natural.width(),
                    image.height() > 0 ? image.height() : natural.height());
        // Only one side given: the other follows the picture's proportions.
        if (image.width() > 0 && image.height() <= 0 && natural.width() > 0)
            size.setHeight(natural.height() * size.width() / natural.width());
        else if (image.height() > 0 && image.width() <= 0 && natural.height() > 0)
            size.setWidth(natural.width() * size.height() / natural.height());
        return size;
    }

    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int,
                    const QTextFormat &format) override
    {
        const QImage image = Image(doc, format.toImageFormat());
        if (!image.isNull())
            painter->drawImage(rect, image);
    }

private:
    static QImage Image(QTextDocument *doc, const QTextImageFormat &format)
    {
        const QVariant resource = doc->resource(QTextDocument::ImageResource, QUrl(format.name()));
        if (resource.canConvert<QImage>())
            return resource.value<QImage>();
        return {};
    }
};

} // namespace

CRichEditCntrItem::CRichEditCntrItem(const QImage &image, CRichEditDoc *container)
    : m_image(image)
    , m_container(container)
{
}

CRichEditCntrItem::~CRichEditCntrItem() = default;

CRichEditView::CRichEditView(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    document()->documentLayout()->registerHandler(QTextFormat::ImageObject,
                                                  new CPictureHandler(this));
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

    QTextCursor cursor = m_insertions ? m_caret : textCursor();
    // Carriage returns belong to the wire's line breaks; a paragraph break stands for each.
    QString plain = text;
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    cursor.insertText(BreakLongRuns(plain));
    if (m_insertions)
        m_caret = cursor;
    else
        ShowCaret(cursor);

    if (!canUndo) {
        doc->setUndoRedoEnabled(true);
        doc->setModified(wasModified);
    }
}

void CRichEditView::BeginInsertions()
{
    if (m_insertions++ == 0) {
        m_caret = textCursor();
        // The layout's news (sizes, places to repaint) would make the view lay out the
        // lines at the end, and those it scrolls past, after every insertion.
        document()->documentLayout()->blockSignals(true);
    }
}

void CRichEditView::EndInsertions()
{
    if (m_insertions == 0 || --m_insertions > 0)
        return;
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    layout->blockSignals(false);
    emit layout->documentSizeChanged(layout->documentSize());
    emit layout->update(QRectF(0, -document()->documentMargin(), 1e9, 1e9));
    const QTextCursor caret = std::exchange(m_caret, QTextCursor());
    ShowCaret(caret);
}

// The caret goes to cursor and comes into sight. At the end of the text the view first jumps
// to the last page with its updates off: scrolling there lays out the lines that it passes
// on the way (up to two pages of them), which long lines make slow, and the jump ends where
// the scroll would have.
void CRichEditView::ShowCaret(const QTextCursor &cursor)
{
    if (cursor.atEnd() && !cursor.hasSelection() && isVisible()) {
        QWidget *area = viewport();
        const bool updates = area->updatesEnabled();
        area->setUpdatesEnabled(false);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        area->setUpdatesEnabled(updates);
        area->update();
    }
    setTextCursor(cursor);
}

QString CRichEditView::BreakLongRuns(const QString &text)
{
    if (text.size() <= kLongestRun)
        return text;
    QString broken;
    qsizetype copied = 0;
    // Places to wrap in [start, end), one paragraph; a line feed always ends one.
    const auto breakParagraph = [&](qsizetype start, qsizetype end) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text.constData() + start, end - start);
        qsizetype runStart = start;
        for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
            next += start;
            for (qsizetype cut = runStart + kLongestRun; cut < next; cut += kLongestRun) {
                if (text.at(cut).isLowSurrogate())
                    ++cut; // never between the halves of one character
                if (cut >= next)
                    break;
                if (broken.isEmpty())
                    broken.reserve(text.size() + text.size() / kLongestRun + 1);
                broken += QStringView(text).mid(copied, cut - copied);
                broken += kZeroWidthSpace;
                copied = cut;
            }
            runStart = next;
        }
    };
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        if (end - start > kLongestRun)
            breakParagraph(start, end);
        start = end + 1;
    }
    if (copied == 0)
        return text;
    broken += QStringView(text).mid(copied);
    return broken;
}

QMimeData *CRichEditView::createMimeDataFromSelection() const
{
    QMimeData *data = QPlainTextEdit::createMimeDataFromSelection();
    if (data && data->text().contains(kZeroWidthSpace)) {
        // The places to wrap that BreakLongRuns added are no part of the text.
        const QString html = data->html();
        data->setText(data->text().remove(kZeroWidthSpace));
        if (!html.isEmpty())
            data->setHtml(QString(html).remove(kZeroWidthSpace));
    }
    return data;
}

void CRichEditView::Print(QPrinter *printer) const
{
    const QMarginsF mm(m_margins.left() * 25.4, m_margins.top() * 25.4, m_margins.right() * 25.4,
                       m_margins.bottom() * 25.4);
    printer->setPageMargins(mm, QPageLayout::Millimeter);
    // QTextDocument::print lays out a document without a page size on a copy with
    // 2 cm of frame margin of its own, inside the printer's margins. A copy laid out
    // for the printer, with the printable area as its page size and no margin of its
    // own, prints at the printer's margins exactly, one page per page.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDocumentMargin(0);
    copy->documentLayout()->setPaintDevice(printer);
    copy->documentLayout()->registerHandler(QTextFormat::ImageObject,
                                            new CPictureHandler(copy.get()));
    copy->setPageSize(QSizeF(printer->width(), printer->height()));
    copy->print(printer);
}

bool CRichEditView::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasImage() || QPlainTextEdit::canInsertFromMimeData(source);
}

void CRichEditView::insertFromMimeData(const QMimeData *source)
{
    if (isReadOnly())
        return;
    CRichEditDoc *doc = GetDocument();
    if (!source->hasImage() || !doc) {
        // Pasted or dropped HTML keeps its formatting.
        if (source->hasHtml())
            textCursor().insertFragment(QTextDocumentFragment::fromHtml(source->html(), document()));
        else
            textCursor().insertText(BreakLongRuns(source->text()));
        ensureCursorVisible();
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

std::unique_ptr<CRichEditCntrItem> CRichEditDoc::CreateClientItem(const QImage &image)
{
    const CDocTemplate *docTemplate = GetDocTemplate();
    if (docTemplate && docTemplate->GetContainerInfo())
        return docTemplate->GetContainerInfo()(image, this);
    return std::make_unique<CRichEditCntrItem>(image, this);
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

#include "richedit.moc"
