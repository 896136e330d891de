#pragma once

#include "framework/convfile.h"
#include "framework/richedit.h"
#include "lines/linebacklog.h"
#include "quoin/message.h"
#include "res/settings.h"

#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class CConvLog;
class CPalaverView;
class CSearchIndex;

/// The base of the two chat documents. Network callbacks post finished lines
/// from their I/O threads; the lines arrive here in batches on the user-interface
/// thread and are appended to the chat view.
class CPalaverDoc : public CRichEditDoc, public Quoin::CQPostMessageToUIThread<QString>
{
    Q_OBJECT

public:
    CPalaverDoc();
    ~CPalaverDoc() override;

    CPalaverView *GetView() const;

    // A new chat window reads its settings (Settings::ScrollbackLines, LogFolder and
    // ShowTimestamps) when its first lines arrive; a conversation opened from a file, which
    // gets no lines, has none of them. Past the bound in paragraphs, the oldest paragraphs
    // leave the view as lines arrive; with a log folder every shown line also goes to the
    // log, named after the window's title when it is handed over, and to the search index
    // (if there is one) with the title; with timestamps on, every
    // line starts with the local time of its arrival here ("HH:MM:SS "), in the view and in
    // the log alike.

    /// Most characters a bounded view keeps, whatever its bound in lines: long lines would
    /// otherwise hold gigabytes (100,000 lines of 16 KiB are 3 GB of UTF-16), and the text's
    /// storage is copied whole whenever Qt compacts it.
    static constexpr int kScrollbackCharacters = 1 << 26;
    /// User-interface thread: that bound in characters for the views of every chat window
    /// (kScrollbackCharacters unless set).
    static void SetScrollbackCharacters(int characters);

    /// User-interface thread: the bound in paragraphs that this window's view keeps; 0: none.
    int ScrollbackLines() const { return m_scrollback; }
    /// User-interface thread: whether this window stamps its lines with their arrival.
    bool ShowsTimestamps() const { return m_stampLength > 0; }
    /// User-interface thread: lines shown since the window opened (a line shown in pieces
    /// counts once).
    std::uint64_t LinesShown() const { return m_linesShown; }

    /// Most lines, and characters, that one insertion carries (at least one line). An
    /// insertion costs the view up to about 1.3 us a character, and beside that some
    /// milliseconds for its last lines when they are long. A line of more characters is
    /// inserted in pieces of kCharsPerInsert, one insertion after another, into one
    /// paragraph, which the view lays out once it is whole.
    static constexpr std::size_t kLinesPerInsert = 500;
    static constexpr qsizetype kCharsPerInsert = 65536;
    /// Most characters of one paragraph: laying out a paragraph cannot be split up, and one
    /// of a million characters holds the window up for half a second, so a longer line (a
    /// frame may hold 16 MiB) goes on in a paragraph of its own after each kCharsPerParagraph
    /// characters, each laid out in about a tenth of a second: the same cut as an opened
    /// conversation's.
    static constexpr qsizetype kCharsPerParagraph = kConversationParagraphChars;
    /// Most room (CLineBacklog::Size) that lines posted and not yet shown take, most of a
    /// second of a flood of short lines: past it, a peer with more than kShareWaiting of them
    /// waiting is read no more until the window has caught up.
    static constexpr std::size_t kMaxWaiting = std::size_t(1) << 23;
    static constexpr std::size_t kShareWaiting = std::size_t(64) << 10;

    /// User-interface thread: how long one turn of the event loop goes on inserting
    /// waiting lines, one insertion after another (8 ms by default; zero: a single
    /// insertion per turn). The rest wait, in order, for the next turns, so a flood of
    /// lines never blocks the loop for long.
    static void SetTurnBudget(std::chrono::milliseconds budget);

    /// User-interface thread: the history index that the chat windows opened from now on
    /// hand every shown line to, with their title; null: none.
    static void SetSearchIndex(std::shared_ptr<CSearchIndex> index);

    /// Any thread: the lines posted and not yet shown, which the network object's I/O
    /// thread passes before each line it posts.
    CLineBacklog &Backlog() { return m_backlog; }

    /// User-interface thread: posts a line of the window's own news, after the lines posted
    /// before it; it holds no peer back.
    void PostOwnLine(const QString &line);

signals:
    /// User-interface thread: lines were delivered to the window, to be shown in their turn;
    /// last is the newest of them.
    void LinesArrived(int count, const QString &last);

protected:
    /// User-interface thread: each line, preceded by a line break, replaces the
    /// view's selection, after every line still waiting from earlier deliveries and
    /// within the turn budget; lines that find no view when their turn comes are dropped.
    void OnMessages(std::list<QString> &lines) override;

private:
    void SetUpChat();
    void StampArrival(std::list<QString> &lines) const;
    std::size_t PostedSize(const QString &line, bool started) const;
    void DoInsertWaiting();
    void InsertSome(CPalaverView *view);
    bool TrimDue(CPalaverView *view) const;
    bool TrimScrollback(CPalaverView *view);

    CLineBacklog m_backlog{kMaxWaiting, kShareWaiting};
    // Lines delivered but not yet inserted, oldest first.
    std::list<QString> m_waiting;
    // The next turn of insertions, while lines wait.
    QTimer m_nextTurn;
    bool m_chat = false;
    int m_scrollback = 0;
    // The characters that the arrival stamp puts before each line; 0: no stamps.
    qsizetype m_stampLength = 0;
    std::uint64_t m_linesShown = 0;
    // The front of m_waiting is the rest of a line whose first piece is shown (and logged).
    bool m_frontStarted = false;
    // The characters of that line in the paragraph that its last piece went into.
    qsizetype m_frontParagraph = 0;
    std::unique_ptr<CConvLog> m_log;
    std::shared_ptr<CSearchIndex> m_search;
    std::vector<QString> m_searchLines; // shown this turn, for m_search
};
