#pragma once

// The conversation log of one chat window: every line the window shows, appended as UTF-8
// with a line feed to "<title> <yyyy-MM-dd>.log" in the log folder. The user-interface
// thread only collects lines and hands them over once a turn; a writer thread of the log's
// own opens, writes and closes the files, so a slow disk never holds up the window.

#include <QDate>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CConvLog
{
public:
    /// Today's local date; the writer starts a new file when it changes.
    using Today = std::function<QDate()>;
    /// The writer thread (broken) or the user-interface thread in Hand (behind): the one line
    /// that says the log cannot be written, or leaves lines out. Called at most once for each
    /// of the two reasons, never after the log is destroyed.
    using Report = std::function<void(const QString &line)>;

    /// Most bytes of lines handed over and not yet written: past it, lines are left out of
    /// the log (the report says so once and the file gets a note of how many), never held.
    static constexpr std::size_t kMaxQueued = std::size_t(32) << 20;
    /// Most bytes of UTF-8 that the window's title gives the file name.
    static constexpr qsizetype kMaxTitleBytes = 120;

    /// User-interface thread. Creates nothing yet: the folder and the first file are made
    /// when the first lines are written.
    CConvLog(QString folder, Report report, Today today = &QDate::currentDate);
    /// User-interface thread: writes what was handed over, then joins the writer.
    ~CConvLog();

    CConvLog(const CConvLog &) = delete;
    CConvLog &operator=(const CConvLog &) = delete;

    /// User-interface thread: one shown line, without a line terminator; kept until Hand.
    void Append(QString line) { m_collected.push_back(std::move(line)); }
    /// User-interface thread: hands the lines appended since the last call to the writer,
    /// to go into the file of title and today's date (a move under the lock, nothing more).
    void Hand(const QString &title);

    /// The file name for a window of that title on that date: characters that are unsafe in
    /// a name (path separators, control and format characters, those that some file systems
    /// refuse) become '_', a leading dot too, and the title is cut to kMaxTitleBytes.
    static QString FileName(const QString &title, QDate date);

    /// Any thread: the file written last, empty before the first.
    QString CurrentPath() const;

private:
    struct CBatch
    {
        QString m_title;
        QDate m_date;
        std::vector<QString> m_lines;
        std::size_t m_skipped = 0; // lines left out before these
    };

    void Run();
    bool Write(CBatch &batch);
    bool OpenFor(const CBatch &batch);
    void Fail(const QString &line);

    const QString m_folder;
    const Report m_report;
    const Today m_today;
    std::vector<QString> m_collected; // user-interface thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<CBatch> m_queue;
    std::size_t m_queued = 0;  // bytes in m_queue, about
    std::size_t m_skipped = 0; // lines left out since the last batch queued
    bool m_behindReported = false;
    bool m_stopping = false;
    QString m_path;

    // The writer thread's own.
    int m_fd = -1;
    QDate m_fileDate;
    bool m_failed = false;
    std::thread m_writer;
};
