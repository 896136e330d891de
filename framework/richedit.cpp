#include "framework/richedit.h"

#include "framework/convfile.h"
#include "framework/dialog.h"
#include "framework/doctemplate.h"
#include "framework/winapp.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPageLayout>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <QTextLayout>
#include <QTextObjectInterface>
#include <QTimer>
#include <QUrl>

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr QChar kZeroWidthSpace(0x200B);

// The runs of text longer than CRichEditView::kLongestRun without a place to wrap, as
// [start, end) in text, in order.
struct CRun
{
    qsizetype m_start;
    qsizetype m_end;
};

std::vector<CRun> LongRuns(QStringView text)
{
    std::vector<CRun> runs;
    if (text.size() <= CRichEditView::kLongestRun)
        return runs;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text.data(), text.size());
    qsizetype start = 0;
    for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
        if (next - start > CRichEditView::kLongestRun)
            runs.push_back({start, next});
        start = next;
    }
    return runs;
}

// Lays out the view's paragraphs as QPlainTextDocumentLayout does, except that a line that
// starts in a long run (more than kLongestRun characters of it still to come) is broken
// anywhere, at the edge: looking for a place to wrap in such a run costs time in the square
// of its length (a run of 300,000 characters took seconds), breaking anywhere costs the
// run's length once, and the text stays as it came. A line that starts before the run, or in
// its last kLongestRun characters, wraps as every other line does, except that the run
// starts on the line where it begins rather than below what precedes it.
class CLongRunLayout : public QPlainTextDocumentLayout
{
public:
    // viewport is the widget whose width the lines fill, as the view wraps them.
    CLongRunLayout(QTextDocument *document, const QWidget *viewport)
        : QPlainTextDocumentLayout(document)
        , m_viewport(viewport)
    {
    }

    // The paragraph that is still growing (ReplaceSel's more); none: an invalid block.
    void SetGrowing(const QTextBlock &block) { m_growing = block; }

    QRectF blockBoundingRect(const QTextBlock &block) const override
    {
        if (block.isValid() && block == m_growing && block.layout()->lineCount() == 0)
            return QRectF(); // laid out once whole
        if (block.isValid() && block.layout()->lineCount() == 0 &&
            block.length() > CRichEditView::kLongestRun + 1)
            LayOut(block);
        return QPlainTextDocumentLayout::blockBoundingRect(block);
    }

protected:
    // Text added to a long paragraph, or taken from it, without a paragraph break: the base
    // class would lay the paragraph out at once, whole, as it wraps words, which costs the
    // time in the square of a long run's length that LayOut avoids, and once per piece of a
    // line that comes in pieces. Its layout is dropped instead and made again when it is
    // asked for: at once when the view is told (typing), else when the view shows it.
    void documentChanged(int from, int removed, int added) override
    {
        QTextDocument *doc = document();
        const QTextBlock block = doc->findBlock(from);
        const bool sameBlocks = doc->blockCount() == m_blocks;
        m_blocks = doc->blockCount();
        if (!sameBlocks || !block.isValid() || block.length() <= CRichEditView::kLongestRun + 1 ||
            doc->findBlock(std::max(0, from + removed + added - 1)) != block) {
            QPlainTextDocumentLayout::documentChanged(from, removed, added);
            return;
        }
        QTextBlock changed = block;
        changed.clearLayout();
        if (signalsBlocked())
            return;
        blockBoundingRect(changed);
        emit update(QRectF(0, -doc->documentMargin(), 1e9, 1e9));
    }

private:
    // Lays out a block with long runs; leaves any other to the base class.
    void LayOut(const QTextBlock &block) const
    {
        QTextDocument *doc = document();
        const QTextOption option = doc->defaultTextOption();
        if (option.wrapMode() != QTextOption::WrapAtWordBoundaryOrAnywhere ||
            (option.flags() & QTextOption::AddSpaceForLineAndParagraphSeparators))
            return;
        const QString text = block.text();
        const std::vector<CRun> runs = LongRuns(text);
        if (runs.empty())
            return;
        const qreal margin = doc->documentMargin();
        const qreal width =
            (m_viewport->width() > 0 ? qreal(m_viewport->width()) : qreal(INT_MAX)) - 2 * margin;
        QTextBlock laidOut = block;
        laidOut.clearLayout();
        QTextLayout *layout = laidOut.layout();
        QTextOption anywhere = option;
        anywhere.setWrapMode(QTextOption::WrapAnywhere);
        layout->beginLayout();
        qreal height = 0;
        auto run = runs.begin();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            const qsizetype start = line.textStart();
            while (run != runs.end() && run->m_end <= start)
                ++run;
            const bool inRun = run != runs.end() && run->m_start <= start &&
                               run->m_end - start > CRichEditView::kLongestRun;
            // The wrap mode is read as each line is laid out, in setLineWidth.
            layout->setTextOption(inRun ? anywhere : option);
            line.setLeadingIncluded(true);
            line.setLineWidth(width);
            // A line that wrapped just before a long run would leave what precedes the run
            // (the arrival stamp, the address column) alone on it: the run starts on that
            // line instead and fills it, as it fills its own lines.
            if (!inRun && run != runs.end() &&
                line.textStart() + line.textLength() == run->m_start) {
                layout->setTextOption(anywhere);
                line.setLineWidth(width);
            }
            line.setPosition(QPointF(margin, height));
            height += line.height();
            if (line.leading() < 0)
                height += std::ceil(line.leading());
        }
        layout->endLayout();
        layout->setTextOption(option);
        const int lines = doc->lineCount();
        laidOut.setLineCount(laidOut.isVisible() ? layout->lineCount() : 0);
        if (doc->lineCount() != lines)
            emit const_cast<CLongRunLayout *>(this)->documentSizeChanged(documentSize());
    }

    const QWidget *m_viewport;
    QTextBlock m_growing;
    // The paragraphs the base class last heard of.
    int m_blocks = -1;
};

// The page layout of printing has no line-by-line layout of its own to break long runs
// anywhere: in the copy that is printed, every character of a long run is followed by a
// zero-width space, a place to wrap that shows nothing, so its lines still end at the edge.
void AddPlacesToWrap(QTextDocument &copy)
{
    QTextCursor cursor(&copy);
    for (QTextBlock block = copy.firstBlock(); block.isValid(); block = block.next()) {
        if (block.length() <= CRichEditView::kLongestRun + 1)
            continue;
        const QString text = block.text();
        const std::vector<CRun> runs = LongRuns(text);
        // From the end, so that the positions still to come stay where they were.
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            for (qsizetype at = run->m_end - 1; at > run->m_start; --at) {
                if (text.at(at).isLowSurrogate())
                    continue; // never between the halves of one character
                cursor.setPosition(block.position() + int(at));
                cursor.insertText(QString(kZeroWidthSpace));
            }
        }
    }
}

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

    void drawObject(QPainter *painter,
                    const QRectF &rect,
                    QTextDocument *doc,
                    int,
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
    auto *doc = new QTextDocument(this);
    doc->setDocumentLayout(new CLongRunLayout(doc, viewport()));
    doc->setDefaultFont(font());
    setDocument(doc);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    document()->documentLayout()->registerHandler(QTextFormat::ImageObject,
                                                  new CPictureHandler(this));
}

CRichEditDoc *CRichEditView::GetDocument() const
{
    return static_cast<CRichEditDoc *>(CView::GetDocument());
}

void CRichEditView::ReplaceSel(const QString &text, bool canUndo, bool more)
{
    QTextDocument *doc = document();
    const bool wasModified = doc->isModified();
    if (!canUndo)
        doc->setUndoRedoEnabled(false);

    QTextCursor cursor = m_insertions ? m_caret : textCursor();
    // Carriage returns belong to the wire's line breaks; a paragraph break stands for each.
    QString plain = text;
    if (plain.contains(QLatin1Char('\r'))) {
        plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    // In an edit block the cursor leaves its place on the screen to be found when it is
    // asked for: a bare insertion lays out the paragraph it ends in at once, a cost that
    // grows with the paragraph's length (a line of 4000 characters takes longer to lay out
    // than to insert), and the lines in sight are laid out again when they are shown anyway.
    auto *layout = dynamic_cast<CLongRunLayout *>(doc->documentLayout());
    if (layout)
        layout->SetGrowing(QTextBlock());
    cursor.beginEditBlock();
    cursor.insertText(plain);
    cursor.endEditBlock();
    if (layout && more)
        layout->SetGrowing(cursor.block());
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
    m_caret = QTextCursor();
    // Lines that come faster than a screen can show them are shown once a frame: in between,
    // the view's area takes no repaints, and the frame's end brings the scroll bars, the caret
    // and the lines in sight up to date and paints everything at once. Bringing the caret into
    // sight lays out the paragraph it is in, a cost that would otherwise come with every
    // insertion. The caret itself is in place already: the view's own cursor moves on with
    // text inserted where it stands.
    QWidget *area = viewport();
    if (!m_frameDue) {
        if (m_painted.isValid() && m_painted.elapsed() < kFrameTime.count() &&
            area->updatesEnabled()) {
            m_frameDue = true;
            area->setUpdatesEnabled(false);
            QTimer::singleShot(kFrameTime - std::chrono::milliseconds(m_painted.elapsed()), this,
                               [this] {
                                   m_frameDue = false;
                                   viewport()->setUpdatesEnabled(true);
                                   m_painted.start();
                                   if (std::exchange(m_showDue, false))
                                       ShowInsertions();
                               });
        } else {
            m_painted.start();
        }
    }
    if (m_frameDue)
        m_showDue = true;
    else
        ShowInsertions();
}

void CRichEditView::ShowInsertions()
{
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
    emit layout->update(QRectF(0, -document()->documentMargin(), 1e9, 1e9));
    ShowCaret(textCursor());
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

void CRichEditView::Print(QPrinter *printer) const
{
    // QTextDocument::print lays out a document without a page size on a copy with
    // 2 cm of frame margin of its own, inside the printer's margins. A copy laid out
    // for the printer, with the printable area as its page size and no margin of its
    // own, prints at the printer's margins exactly, one page per page.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDocumentMargin(0);
    AddPlacesToWrap(*copy);
    copy->documentLayout()->setPaintDevice(printer);
    copy->documentLayout()->registerHandler(QTextFormat::ImageObject,
                                            new CPictureHandler(copy.get()));
    copy->setPageSize(QSizeF(printer->width(), printer->height()));
    copy->print(printer);
}

void CRichEditView::OnFilePrint(QPrinter *printer)
{
    QPrintDialog dialog(printer, this);
    if (dialog.exec() == QDialog::Accepted && !IsQuitting())
        Print(printer);
}

void CRichEditView::OnFilePrintPreview(QPrinter *printer)
{
    QPrintPreviewDialog preview(printer, this);
    connect(&preview, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter *shown) { Print(shown); });
    preview.exec();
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
            textCursor().insertFragment(
                QTextDocumentFragment::fromHtml(source->html(), document()));
        else
            textCursor().insertText(source->text());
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
