#include "docs/palaverdoc.h"

#include "docs/palaverview.h"
#include "shell/cntritem.h"

#include <QElapsedTimer>

namespace {

std::chrono::milliseconds s_turnBudget{8};

} // namespace

CPalaverDoc::CPalaverDoc()
{
    m_nextTurn.setSingleShot(true);
    m_nextTurn.setInterval(0);
    connect(&m_nextTurn, &QTimer::timeout, this, &CPalaverDoc::DoInsertWaiting);
}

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
    // A turn is already due: these lines follow the ones that wait for it.
    if (!m_nextTurn.isActive())
        DoInsertWaiting();
}

void CPalaverDoc::SetTurnBudget(std::chrono::milliseconds budget)
{
    s_turnBudget = budget;
}

void CPalaverDoc::DoInsertWaiting()
{
    CPalaverView *view = GetView();
    if (!view) {
        std::size_t size = 0;
        for (const QString &line : m_waiting)
            size += CLineBacklog::Size(std::size_t(line.size()));
        m_backlog.Shown(size);
        m_waiting.clear();
        return;
    }
    QElapsedTimer turn;
    turn.start();
    do
        InsertSome(view);
    while (!m_waiting.empty()
           && turn.nsecsElapsed() < std::chrono::nanoseconds(s_turnBudget).count());
    if (!m_waiting.empty()) {
        // A timer rather than a posted call: the event loop hands out every posted
        // event, those posted meanwhile included, before it looks at timers again,
        // so posted turns would follow one another without a break.
        m_nextTurn.start();
    }
}

// One insertion: the same text as one line after another at the moving caret,
// without re-laying out the view per line.
void CPalaverDoc::InsertSome(CPalaverView *view)
{
    QString &first = m_waiting.front();
    if (first.size() > kCharsPerInsert) {
        // Laying out one paragraph cannot be split up: a longer line shows its first
        // kCharsPerInsert characters as a paragraph of their own, and the rest waits,
        // first in line, for the next insertion.
        qsizetype cut = kCharsPerInsert;
        if (first.at(cut).isLowSurrogate())
            --cut;
        view->ReplaceSel(QLatin1String("\r\n") + first.left(cut), false);
        first.remove(0, cut);
        m_backlog.Shown(std::size_t(cut));
        return;
    }
    auto end = m_waiting.begin();
    qsizetype length = 0;
    std::size_t size = 0;
    for (std::size_t count = 0; count < kLinesPerInsert && end != m_waiting.end(); ++count, ++end) {
        if (count > 0 && length + end->size() + 2 > kCharsPerInsert)
            break;
        length += end->size() + 2;
        size += CLineBacklog::Size(std::size_t(end->size()));
    }
    QString text;
    text.reserve(length);
    for (auto line = m_waiting.begin(); line != end; ++line) {
        text += QLatin1String("\r\n");
        text += *line;
    }
    m_waiting.erase(m_waiting.begin(), end);
    view->ReplaceSel(text, false);
    m_backlog.Shown(size);
}
