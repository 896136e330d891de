#include "docs/palaverdoc.h"

#include "docs/palaverview.h"
#include "shell/cntritem.h"

CPalaverDoc::CPalaverDoc() = default;

CPalaverDoc::~CPalaverDoc() = default;

std::unique_ptr<CRichEditCntrItem> CPalaverDoc::CreateClientItem(const QImage &image)
{
    return std::make_unique<CPalaverCntrItem>(image, this);
}

CPalaverView *CPalaverDoc::GetView() const
{
    return static_cast<CPalaverView *>(CRichEditDoc::GetView());
}

void CPalaverDoc::OnMessages(std::list<QString> &lines)
{
    m_waiting.splice(m_waiting.end(), lines);
    // A posted turn is already on its way: these lines follow the ones before them.
    if (!m_insertPosted)
        DoInsertWaiting();
}

void CPalaverDoc::DoInsertWaiting()
{
    m_insertPosted = false;
    CPalaverView *view = GetView();
    if (!view) {
        m_backlog.Shown(m_waiting.size());
        m_waiting.clear();
        return;
    }
    // One insertion per turn: the same text as one line after another at the
    // moving caret, without re-laying out the view per line.
    auto end = m_waiting.begin();
    qsizetype size = 0;
    std::size_t count = 0;
    for (; count < kLinesPerTurn && end != m_waiting.end(); ++count, ++end)
        size += end->size() + 2;
    QString text;
    text.reserve(size);
    for (auto line = m_waiting.begin(); line != end; ++line) {
        text += QLatin1String("\r\n");
        text += *line;
    }
    m_waiting.erase(m_waiting.begin(), end);
    view->ReplaceSel(text, false);
    m_backlog.Shown(count);
    if (!m_waiting.empty()) {
        // Queued behind whatever else waits in the loop (input, paints, timers);
        // it dies with the document.
        m_insertPosted = true;
        QMetaObject::invokeMethod(this, &CPalaverDoc::DoInsertWaiting, Qt::QueuedConnection);
    }
}
