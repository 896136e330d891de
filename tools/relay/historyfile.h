#pragma once

// --history-file: the room's history kept in an SQLite database, so that a restarted relay
// serves the same past. The file is one table of payloads in the room's order, trimmed to the
// same bounds as the history in memory; it carries an application id and a format number of
// its own, and a file that does not carry ours is never written to: it is only read as bytes
// until its header shows it is ours.
//
// Runs handed over (Hand, any thread, never blocking) wait in a queue for the writer thread.
// Only the runs whose messages the bounds would keep wait: once the newer runs alone fill the
// bounds, the oldest are passed over at once, on the thread that hands them over, as the trim
// would remove their messages anyway. So the queue holds little more than the bounds, and a run
// is let go where it was made, however busy the room or slow the disk. The writer takes what
// waits kCommitEvery after its last commit (the first run after a quiet spell at once) and
// writes it in one transaction. The journal is a write-ahead log synced at every commit
// (synchronous=FULL), so a crash or a power cut loses what was handed over in the last
// kCommitEvery and the commit under way, no more. Nothing of it ever holds the relaying up. A
// write that fails (a full disk, an I/O error) is said once and rolled back; its messages wait,
// trimmed to the bounds as new ones come (those pushed out are counted as not written), and the
// writer tries again kRetryEvery later, and says so once it writes again. The clients are served
// the history in memory all along.

#include "counters.h"
#include "diagnostics.h"

#include "chat/server.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class CHistoryFile
{
public:
    using CRun = boost::shared_ptr<std::vector<char>>;
    /// A line for stderr and for the events log, from the writer thread.
    using CReport = std::function<void(Priority priority, const std::string &line)>;

    /// The header's application id ("PLVR") and the format this relay writes.
    static constexpr std::uint32_t kApplicationId = 0x504c5652;
    static constexpr std::uint32_t kFormat = 1;
    // Within a second, with time to spare for the commit under way; at a busy room's rate each
    // commit writes the bounds' worth of messages, so committing less often writes less.
    static constexpr auto kCommitEvery = std::chrono::milliseconds(500);
    /// The page size of a new file: a message of a few KiB fits a page, with no chain of
    /// overflow pages to write and, once trimmed, to read and free.
    static constexpr int kPageBytes = 64 * 1024;
    static constexpr auto kRetryEvery = std::chrono::seconds(10);

    /// Why a file cannot be used: what() names the file and says what is wrong with it.
    struct CError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    /// Main thread: opens path, creating it with mode 0600 if it does not exist, and reads what
    /// it keeps, trimmed to limits. Throws CError for a file that is not ours (checked on its
    /// bytes before SQLite opens it), of a newer format, damaged, in use by another relay, or
    /// that cannot be read or written; such a file is left as it was. report says, among
    /// others, that an existing file can be read by others.
    CHistoryFile(std::string path,
                 const CChat::CHistoryLimits &limits,
                 CRelayCounters &counters,
                 CReport report);
    CHistoryFile(const CHistoryFile &) = delete;
    CHistoryFile &operator=(const CHistoryFile &) = delete;
    /// Main thread: Finish.
    ~CHistoryFile();

    /// Main thread, before Start: the payloads the file keeps, oldest first (once).
    std::vector<std::string> TakeKept();
    /// Main thread: the writer thread starts.
    void Start();
    /// Any thread: the frames of run are written in the order of the calls. index, if given, is
    /// run's; otherwise run is walked.
    void Hand(const CRun &run, const CChat::CRunIndex *index = nullptr);
    /// Main thread, once nothing is handed over any more: what waits is written, the writer
    /// ends and the file is closed.
    void Finish();

    const std::string &Path() const { return m_path; }

private:
    // A message the file keeps: its row and the bytes of its payload.
    struct CKept
    {
        std::int64_t m_id;
        std::size_t m_bytes;
    };

    // A run waiting to be written: its frames and their payload bytes.
    struct CPending
    {
        CRun m_run;
        std::size_t m_frames;
        std::size_t m_bytes;
    };
    // Runs in order, with the sums of their frames and payload bytes.
    struct CRuns
    {
        std::deque<CPending> m_runs;
        std::size_t m_frames = 0;
        std::size_t m_bytes = 0;

        void Add(CPending pending);
        /// Passes over the oldest runs while the newer ones alone fill limits; returns their
        /// frames and hands the runs to passed.
        std::size_t PassOverOldest(const CChat::CHistoryLimits &limits, std::vector<CRun> &passed);
        void Clear();
    };

    void CheckHeader();
    void OpenDatabase(bool created);
    void Load();
    void Prepare();
    void Run();
    void Absorb(CRuns &runs);
    void PassOver(std::size_t frames);
    void Write();
    bool WriteTransaction();
    std::uint64_t Unwritten() const;
    bool Reindex();
    std::size_t TrimCount() const;
    bool Exec(const char *sql);
    std::string Failure(int code) const;
    [[noreturn]] void Fail(const std::string &what) const;

    const std::string m_path;
    const CChat::CHistoryLimits m_limits;
    CRelayCounters &m_counters;
    const CReport m_report;

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_trim = nullptr;
    std::vector<std::string> m_loaded;

    // Writer thread (main thread before Start): what the file keeps, oldest first.
    std::deque<CKept> m_kept;
    std::size_t m_keptBytes = 0;
    CRuns m_pending;
    std::atomic<bool> m_failing{false};  // since a failed write, until one succeeds
    bool m_indexStale = false;           // m_kept may not match the file after a failed write
    std::uint64_t m_unwrittenBefore = 0; // m_historyUnwritten when the failure began

    std::mutex m_mutex;
    std::condition_variable m_wake;
    CRuns m_queue;
    bool m_stop = false;
    bool m_idle = false; // the writer waits for a Hand
    std::thread m_thread;
};
