#include "conversation/palaverdoc.h"

#include "conversation/convlog.h"
#include "conversation/palaverview.h"
#include "conversation/searchindex.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTime>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

std::chrono::milliseconds s_turnBudget{8};
std::shared_ptr<CSearchIndex> s_searchIndex;
int s_scrollbackCharacters = CPalaverDoc::kScrollbackCharacters;
// "HH:MM:SS ", the arrival stamp.
constexpr qsizetype kStampLength = 9;

// Appends a paragraph break and line to text as the view shows them: a carriage return, alone
// or before a line feed, breaks the line there.
void AppendShown(QString &text, QStringView line)
{
    text += QLatin1Char('\n');
    if (!line.contains(QLatin1Char('\r'))) {
        text += line;
        return;
    }
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] != QLatin1Char('\r'))
            text += line[i];
        else if (i + 1 == line.size() || line[i + 1] != QLatin1Char('\n'))
            text += QLatin1Char('\n');
    }
}

} // namespace

CPalaverDoc::CPalaverDoc()
{
    m_nextTurn.setSingleShot(true);
    m_nextTurn.setInterval(0);
    connect(&m_nextTurn, &QTimer::timeout, this, &CPalaverDoc::DoInsertWaiting);
}

CPalaverDoc::~CPalaverDoc() = default;

CPalaverView *CPalaverDoc::GetView() const
{
    return static_cast<CPalaverView *>(CRichEditDoc::GetView());
}

// The first lines make this a chat window, however it was opened (its dialog, the command
// line); a conversation opened from a file gets none.
void CPalaverDoc::SetUpChat()
{
    m_chat = true;
    m_scrollback = Settings::ScrollbackLines();
    if (Settings::ShowTimestamps())
        m_stampLength = kStampLength;
    const QString folder = Settings::LogFolder();
    if (!folder.isEmpty()) {
        // A report comes from the writer thread: a posted line, shown like any other.
        m_log = std::make_unique<CConvLog>(folder, [this](const QString &line) { Post(line); });
    }
    m_search = s_searchIndex;
}

void CPalaverDoc::OnMessages(std::list<QString> &lines)
{
    if (!m_chat)
        SetUpChat();
    if (!lines.empty())
        emit LinesArrived(int(lines.size()), lines.back());
    if (m_stampLength > 0)
        StampArrival(lines);
    m_waiting.splice(m_waiting.end(), lines);
    // A turn is already due: these lines follow the ones that wait for it.
    if (!m_nextTurn.isActive())
        DoInsertWaiting();
}

// The lines arrive now: each starts with this moment's local time, once, before the view and
// the log see it.
void CPalaverDoc::StampArrival(std::list<QString> &lines) const
{
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss "));
    for (QString &line : lines)
        line.prepend(stamp);
}

// The size that a line's poster counted in the backlog for what is left of it: the stamp is
// none of it, and a started line's first pieces are counted off already.
std::size_t CPalaverDoc::PostedSize(const QString &line, bool started) const
{
    return CLineBacklog::Size(std::size_t(line.size() - (started ? 0 : m_stampLength)));
}

void CPalaverDoc::PostOwnLine(const QString &line)
{
    m_backlog.Admit(CLineBacklog::kNoSource, CLineBacklog::Size(std::size_t(line.size())));
    Post(line);
}

void CPalaverDoc::SetScrollbackCharacters(int characters)
{
    s_scrollbackCharacters = characters;
}

void CPalaverDoc::SetTurnBudget(std::chrono::milliseconds budget)
{
    s_turnBudget = budget;
}

void CPalaverDoc::SetSearchIndex(std::shared_ptr<CSearchIndex> index)
{
    s_searchIndex = std::move(index);
}

void CPalaverDoc::DoInsertWaiting()
{
    CPalaverView *view = GetView();
    if (!view) {
        std::size_t size = 0;
        bool started = m_frontStarted;
        for (const QString &line : m_waiting)
            size += PostedSize(line, std::exchange(started, false));
        m_backlog.Shown(size);
        m_waiting.clear();
        m_frontStarted = false;
        return;
    }
    // Trimming the view costs a turn of its own: with an insertion it could stall the loop
    // for the two together.
    if (TrimScrollback(view)) {
        if (!m_waiting.empty())
            m_nextTurn.start();
        return;
    }
    QElapsedTimer turn;
    turn.start();
    // The view shows the turn's lines once, after the last insertion.
    view->BeginInsertions();
    do
        InsertSome(view);
    while (!m_waiting.empty() &&
           turn.nsecsElapsed() < std::chrono::nanoseconds(s_turnBudget).count());
    view->EndInsertions();
    if (m_log)
        m_log->Hand(GetTitle());
    if (m_search && !m_searchLines.empty())
        m_search->Add(GetTitle(), std::exchange(m_searchLines, {}));
    if (!m_waiting.empty() || TrimDue(view)) {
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
        // A longer line is inserted kCharsPerInsert characters at a time, each insertion
        // going on with the paragraph of the one before, and the rest waits, first in line,
        // for the next insertion. The view lays the paragraph out once it is whole.
        const bool started = std::exchange(m_frontStarted, true);
        qsizetype cut = kCharsPerInsert;
        if (first.at(cut).isLowSurrogate() ||
            (first.at(cut) == QLatin1Char('\n') && first.at(cut - 1) == QLatin1Char('\r')))
            --cut;
        QString piece;
        piece.reserve(cut + 1);
        AppendShown(piece, QStringView(first).left(cut));
        const bool goesOn = started && m_frontParagraph + cut <= kCharsPerParagraph;
        m_frontParagraph = goesOn ? m_frontParagraph + cut : cut;
        view->ReplaceSel(goesOn ? piece.sliced(1) : piece, false, true);
        if (!started) {
            ++m_linesShown;
            if (m_log)
                m_log->Append(first); // whole, once
            if (m_search)
                m_searchLines.push_back(first);
        }
        first.remove(0, cut);
        // The piece's characters of the line's Size, its stamp's aside; the rest goes with
        // its last piece.
        const qsizetype counted = started ? cut : cut - m_stampLength;
        m_backlog.Shown(CLineBacklog::Size(std::size_t(counted)) - CLineBacklog::Size(0));
        return;
    }
    auto end = m_waiting.begin();
    qsizetype length = 0;
    std::size_t size = 0;
    for (std::size_t count = 0; count < kLinesPerInsert && end != m_waiting.end(); ++count, ++end) {
        if (count > 0 && length + end->size() + 2 > kCharsPerInsert)
            break;
        length += end->size() + 2;
        size += PostedSize(*end, count == 0 && m_frontStarted);
    }
    QString text;
    text.reserve(length);
    for (auto line = m_waiting.begin(); line != end; ++line)
        AppendShown(text, *line);
    // The rest of a line whose first pieces are shown ends their paragraph.
    const bool goesOn =
        m_frontStarted && m_frontParagraph + m_waiting.front().size() <= kCharsPerParagraph;
    view->ReplaceSel(goesOn ? text.sliced(1) : text, false);
    m_backlog.Shown(size);
    auto line = m_waiting.begin();
    if (std::exchange(m_frontStarted, false)) {
        --m_linesShown; // counted with its first piece
        ++line;
    }
    if (m_search) {
        for (auto searched = line; searched != end; ++searched)
            m_searchLines.push_back(*searched);
    }
    if (m_log) {
        for (; line != end; ++line)
            m_log->Append(std::move(*line));
    }
    m_linesShown += std::uint64_t(std::distance(m_waiting.begin(), end));
    m_waiting.erase(m_waiting.begin(), end);
}

// Past the bound, the oldest paragraphs leave the view in one removal once they are a
// hundredth of the bound too many: a removal costs some milliseconds whatever its size, so
// it is spread over that many lines, and stays short.
bool CPalaverDoc::TrimDue(CPalaverView *view) const
{
    if (m_scrollback <= 0)
        return false;
    const QTextDocument *doc = view->document();
    const int excess = doc->blockCount() - m_scrollback;
    return (excess > 0 && excess >= m_scrollback / 100) ||
           doc->characterCount() > s_scrollbackCharacters + s_scrollbackCharacters / 100;
}

bool CPalaverDoc::TrimScrollback(CPalaverView *view)
{
    if (!TrimDue(view))
        return false;
    QTextDocument *doc = view->document();
    // The paragraphs past the bound in lines, or up to the one that brings the text within
    // its bound in characters, whichever are more.
    int excess = std::max(0, doc->blockCount() - m_scrollback);
    if (doc->characterCount() > s_scrollbackCharacters) {
        const QTextBlock last = doc->findBlock(doc->characterCount() - s_scrollbackCharacters);
        excess = std::max(excess, last.blockNumber() + 1);
    }
    excess = std::min(excess, doc->blockCount() - 1);
    const bool wasModified = doc->isModified();
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    cursor.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    doc->setUndoRedoEnabled(true);
    doc->setModified(wasModified);
    return true;
}
