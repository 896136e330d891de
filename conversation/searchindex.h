#pragma once

// The history of what the chat windows have shown, for searching: every shown line with its
// window's title and the time it was shown, in an SQLite database with a full-text index
// (FTS5, trigram tokenizer: substrings of three characters or more, Japanese included, with
// no word breaks needed). The user-interface thread only hands lines over; a writer thread of
// the index's own writes them in one transaction per batch, and a query thread of its own
// answers searches, each on a connection of its own (WAL: the two never wait for each other).

#include <QDateTime>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

/// How a CSearchIndex keeps its lines.
struct CSearchIndexOptions
{
    /// Lines shown longer ago than this many days are removed, at start and every hour.
    int m_days = 365;
    /// The time a line is shown at, and that the days are counted back from: milliseconds
    /// since the epoch (no time zone: the writer thread asks it too).
    std::function<std::int64_t()> m_clock = &QDateTime::currentMSecsSinceEpoch;
    /// The writer thread, after each committed batch: the lines it held (tests, benches).
    std::function<void(std::size_t lines)> m_committed;
};

class CSearchIndex
{
public:
    /// One line found: its row, when it was shown (in UTC), its window's title and its text.
    struct CHit
    {
        std::int64_t m_id = 0;
        QDateTime m_shown;
        QString m_title;
        QString m_text;
    };

    /// The file's application_id ("PLVR") and the newest schema this program writes.
    static constexpr std::int32_t kApplicationId = 0x504c5652;
    static constexpr int kSchemaVersion = 1;
    /// Most hits one search answers, newest first.
    static constexpr int kMaxHits = 200;
    /// A search of one or two characters, which trigrams cannot answer, looks through the
    /// newest kShortScanLines lines alone (a plain scan, newest first).
    static constexpr std::int64_t kShortScanLines = 100000;
    /// Most characters of a line that go into the index.
    static constexpr qsizetype kMaxLineChars = 16384;
    /// Most bytes of lines handed over and not yet written: past it, lines are left out.
    static constexpr std::size_t kMaxQueued = std::size_t(32) << 20;

    /// Any thread, once at most: the reason the index cannot be used, in Japanese (a file that
    /// is no database of ours, a failing disk). The file is never changed after that.
    using Report = std::function<void(const QString &text)>;
    /// The query thread: the hits of search `query` (Search's number), newest first. Never
    /// called for a search once a later one (or Cancel) has returned; it must call neither.
    using Answer = std::function<void(std::uint64_t query, std::vector<CHit> hits)>;

    using COptions = CSearchIndexOptions;

    /// User-interface thread. Opens (or makes) the database at path: its folder is made
    /// private (0700) where missing and a new file is 0600. A file that is not ours, or was
    /// written by a newer version, is reported and left as it is; the index is then off.
    CSearchIndex(const QString &path, Report report, COptions options = {});
    /// User-interface thread: writes what was handed over, then ends both threads.
    ~CSearchIndex();

    CSearchIndex(const CSearchIndex &) = delete;
    CSearchIndex &operator=(const CSearchIndex &) = delete;

    /// The index file under the user's data folder: $XDG_DATA_HOME/palaver/history.sqlite.
    static QString DefaultPath();

    /// Any thread: false once the index is off (not opened, or failed since).
    bool IsOpen() const { return m_open.load(); }
    /// Any thread: the report's text while the index is off; empty while it works.
    QString Problem() const;

    /// User-interface thread: lines shown now in the window of title, handed to the writer.
    void Add(const QString &title, std::vector<QString> lines);
    /// User-interface thread: empties the index (after what was handed over before).
    void Clear();
    /// User-interface thread: blocks until everything handed over so far is written.
    void Flush();

    /// User-interface thread: searches for text as a literal substring (never a query
    /// language) on the query thread and answers through answer; replaces and cancels the
    /// search before. Returns the search's number. Empty text answers no hits.
    std::uint64_t Search(const QString &text, Answer answer);
    /// User-interface thread: no answer comes for any search made so far, once this returns.
    void Cancel();

    /// The FTS5 query of text as one literal phrase (every '"' doubled, the whole quoted).
    static QString PhraseQuery(const QString &text);

private:
    struct CBatch
    {
        QString m_title;
        std::int64_t m_shown = 0; // ms since the epoch
        std::vector<QString> m_lines;
        bool m_clear = false;
    };

    bool Open(const QString &path);
    void Fail(const QString &text);
    void RunWriter();
    bool WriteBatch(const CBatch &batch);
    bool RemoveOld();
    void RunQueries();
    std::vector<CHit> Query(const QString &text, std::uint64_t query);

    const QString m_path;
    const Report m_report;
    const COptions m_options;
    std::atomic<bool> m_open{false};
    mutable std::mutex m_problemMutex;
    QString m_problem;
    bool m_reported = false;

    sqlite3 *m_writeDb = nullptr; // the writer thread's
    sqlite3 *m_readDb = nullptr;  // the query thread's

    // Handing lines to the writer.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<CBatch> m_queue;
    std::size_t m_queued = 0;
    std::uint64_t m_handed = 0;  // batches queued so far
    std::uint64_t m_written = 0; // batches the writer is through with
    bool m_stopping = false;

    // The one search that waits for the query thread, and the newest search's number.
    std::mutex m_queryMutex;
    std::condition_variable m_queryWake;
    std::atomic<std::uint64_t> m_generation{0};
    QString m_queryText;
    Answer m_queryAnswer;
    bool m_queryPending = false;
    bool m_queryStopping = false;
    // Held while an answer is delivered, so that Cancel waits for one under way.
    std::mutex m_answerMutex;

    std::thread m_writer;
    std::thread m_queries;
};
