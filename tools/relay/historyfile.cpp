#include "historyfile.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// The first 100 bytes of an SQLite database: its magic text, and the big-endian numbers that
// say which program's it is and which of its formats.
constexpr std::size_t kHeaderBytes = 100;
constexpr char kMagic[] = "SQLite format 3";
constexpr std::size_t kUserVersionAt = 60;
constexpr std::size_t kApplicationIdAt = 68;

std::uint32_t BigEndian(const unsigned char *bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
           std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

std::uint32_t LittleEndian(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// Calls each(payload, size) for every frame of run.
template<typename Each> void ForEachFrame(const std::vector<char> &run, Each each)
{
    std::size_t at = 0;
    while (run.size() - at >= 4) {
        const std::size_t size = LittleEndian(run.data() + at);
        if (run.size() - at - 4 < size)
            break;
        each(run.data() + at + 4, size);
        at += 4 + size;
    }
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

CHistoryFile::CHistoryFile(std::string path,
                           const CChat::CHistoryLimits &limits,
                           CRelayCounters &counters,
                           CReport report)
    : m_path(std::move(path))
    , m_limits(limits)
    , m_counters(counters)
    , m_report(std::move(report))
{
    struct stat status
    {
    };
    bool created = false;
    if (::stat(m_path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            Fail(std::string("cannot be opened: ") + std::strerror(errno));
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            Fail(std::string("cannot be created: ") + std::strerror(errno));
        ::close(fd);
        created = true;
    } else if (!S_ISREG(status.st_mode)) {
        Fail("not a regular file");
    } else {
        // An empty file holds nothing that could be lost: it is taken as a new history (as
        // one made by touch for the relay, or left by a start that ended before its first
        // write).
        created = status.st_size == 0;
        if (!created)
            CheckHeader();
        if (status.st_mode & (S_IRGRP | S_IROTH))
            m_report(Priority::Warning,
                     "the history file " + m_path + " can be read by others (mode " +
                         ModeText(status.st_mode) + "); chmod 600 makes it private");
    }
    try {
        OpenDatabase(created);
        Load();
        Prepare();
    } catch (...) {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

CHistoryFile::~CHistoryFile()
{
    Finish();
}

// Read as plain bytes: nothing that is not ours is ever opened by SQLite, which could write to
// it (a hot journal rolled back, a write-ahead log recovered).
void CHistoryFile::CheckHeader()
{
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(std::string("cannot be read: ") + std::strerror(errno));
    std::array<unsigned char, kHeaderBytes> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got < header.size() || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
        Fail("not an SQLite database, so no history file of palaver-relay");
    if (BigEndian(header.data() + kApplicationIdAt) != kApplicationId)
        Fail("an SQLite database of another program, not a history file of palaver-relay");
    const std::uint32_t format = BigEndian(header.data() + kUserVersionAt);
    if (format > kFormat)
        Fail("written by a newer palaver-relay (format " + std::to_string(format) +
             "; this one reads format " + std::to_string(kFormat) + ")");
    if (format != kFormat)
        Fail("a history file of palaver-relay of an unknown format " + std::to_string(format));
}

// A new file gets its ids and its table in one transaction, with a rollback journal, before it
// turns to a write-ahead log: its header is complete on disk before anything else is written.
void CHistoryFile::OpenDatabase(bool created)
{
    // No URI: the path is a file name, whatever it looks like.
    if (const int code = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        code != SQLITE_OK)
        Fail("cannot be opened: " + Failure(code));
    if (sqlite3_db_readonly(m_db, "main") == 1)
        Fail("cannot be written");
    sqlite3_extended_result_codes(m_db, 1);
    // One relay per file: the lock is taken here and held until the file is closed.
    if (!Exec("PRAGMA locking_mode=EXCLUSIVE"))
        Fail("cannot be opened: " + Failure(sqlite3_errcode(m_db)));
    if (created) {
        const std::string create =
            "PRAGMA page_size=" + std::to_string(kPageBytes) +
            "; BEGIN EXCLUSIVE; PRAGMA application_id=" + std::to_string(kApplicationId) +
            "; PRAGMA user_version=" + std::to_string(kFormat) +
            "; CREATE TABLE message(id INTEGER PRIMARY KEY, payload BLOB NOT NULL); COMMIT";
        if (!Exec(create.c_str()))
            Fail("cannot be written: " + Failure(sqlite3_errcode(m_db)));
    } else if (!Exec("BEGIN EXCLUSIVE; COMMIT")) {
        const int code = sqlite3_errcode(m_db);
        Fail((code & 0xff) == SQLITE_BUSY ? "in use by another process"
                                          : "cannot be opened: " + Failure(code));
    }
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"))
        Fail("cannot be written: " + Failure(sqlite3_errcode(m_db)));
}

// What the file keeps, oldest first, trimmed at once if the bounds are smaller than when it
// was written.
void CHistoryFile::Load()
{
    sqlite3_stmt *select = nullptr;
    int code = sqlite3_prepare_v2(m_db, "SELECT id, payload FROM message ORDER BY id", -1, &select,
                                  nullptr);
    while (select && (code = sqlite3_step(select)) == SQLITE_ROW) {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(select, 1));
        const std::size_t size = std::size_t(sqlite3_column_bytes(select, 1));
        m_kept.push_back({sqlite3_column_int64(select, 0), size});
        m_keptBytes += size;
        m_loaded.emplace_back(data ? data : "", size);
    }
    sqlite3_finalize(select);
    if (code != SQLITE_DONE)
        Fail("cannot be read: " + Failure(code));
    const std::size_t drop = TrimCount();
    if (drop == 0)
        return;
    const std::string trim =
        "DELETE FROM message WHERE id <= " + std::to_string(m_kept[drop - 1].m_id);
    if (!Exec(trim.c_str()))
        Fail("cannot be written: " + Failure(sqlite3_errcode(m_db)));
    for (std::size_t i = 0; i < drop; ++i)
        m_keptBytes -= m_kept[i].m_bytes;
    m_kept.erase(m_kept.begin(), m_kept.begin() + std::ptrdiff_t(drop));
    m_loaded.erase(m_loaded.begin(), m_loaded.begin() + std::ptrdiff_t(drop));
}

void CHistoryFile::Prepare()
{
    if (sqlite3_prepare_v3(m_db, "INSERT INTO message(payload) VALUES(?)", -1,
                           SQLITE_PREPARE_PERSISTENT, &m_insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(m_db, "DELETE FROM message WHERE id <= ?", -1, SQLITE_PREPARE_PERSISTENT,
                           &m_trim, nullptr) != SQLITE_OK)
        Fail("cannot be used: " + Failure(sqlite3_errcode(m_db)));
}

std::vector<std::string> CHistoryFile::TakeKept()
{
    return std::move(m_loaded);
}

void CHistoryFile::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void CHistoryFile::CRuns::Add(CPending pending)
{
    m_frames += pending.m_frames;
    m_bytes += pending.m_bytes;
    m_runs.push_back(std::move(pending));
}

std::size_t CHistoryFile::CRuns::PassOverOldest(const CChat::CHistoryLimits &limits,
                                                std::vector<CRun> &passed)
{
    std::size_t frames = 0;
    while (m_runs.size() > 1) {
        CPending &oldest = m_runs.front();
        const std::size_t restFrames = m_frames - oldest.m_frames;
        const std::size_t restBytes = m_bytes - oldest.m_bytes;
        if (restFrames < limits.m_lines && restBytes <= limits.m_bytes)
            break;
        frames += oldest.m_frames;
        m_frames = restFrames;
        m_bytes = restBytes;
        passed.push_back(std::move(oldest.m_run));
        m_runs.pop_front();
    }
    return frames;
}

void CHistoryFile::CRuns::Clear()
{
    m_runs.clear();
    m_frames = m_bytes = 0;
}

// The runs a run pushes out of the bounds are let go here, outside the lock: their memory goes
// back to the thread that makes the next run.
void CHistoryFile::Hand(const CRun &run, const CChat::CRunIndex *index)
{
    CPending pending{run, 0, 0};
    if (index) {
        pending.m_frames = index->Lines();
        pending.m_bytes = index->m_bytes;
    } else {
        ForEachFrame(*run, [&pending](const char *, std::size_t size) {
            ++pending.m_frames;
            pending.m_bytes += size;
        });
    }
    std::vector<CRun> passed;
    std::size_t passedFrames = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_stop)
            return;
        m_queue.Add(std::move(pending));
        passedFrames = m_queue.PassOverOldest(m_limits, passed);
        if (m_idle)
            m_wake.notify_one();
    }
    if (passedFrames)
        PassOver(passedFrames);
}

void CHistoryFile::Finish()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_trim);
    m_insert = m_trim = nullptr;
    // The last connection's close checkpoints the log into the file and removes it.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// The writer thread: takes what was handed over kCommitEvery after its last commit (or
// kRetryEvery after a failed one), keeping only the runs whose messages the bounds would keep,
// and writes them in one transaction; the first run after a quiet spell, and at the stop, at
// once. It sleeps in between: the queue is kept within the bounds by Hand.
void CHistoryFile::Run()
{
    auto next = std::chrono::steady_clock::now();
    CRuns taken;
    for (;;) {
        bool stop = false;
        {
            std::unique_lock lock(m_mutex);
            if (m_queue.m_runs.empty() && m_pending.m_runs.empty()) {
                // Idle: the next Hand wakes the writer. Otherwise no Hand has to wake it.
                m_idle = true;
                m_wake.wait(lock, [this] { return m_stop || !m_queue.m_runs.empty(); });
                m_idle = false;
            }
            m_wake.wait_until(lock, next, [this] { return m_stop; });
            stop = m_stop;
            std::swap(taken, m_queue);
        }
        Absorb(taken);
        taken.Clear();
        const auto now = std::chrono::steady_clock::now();
        if (!m_pending.m_runs.empty() && (stop || now >= next)) {
            Write();
            next = now + (m_failing ? std::chrono::steady_clock::duration(kRetryEvery)
                                    : std::chrono::steady_clock::duration(kCommitEvery));
        }
        if (stop)
            break;
    }
    if (!m_pending.m_runs.empty()) // the last write failed: what it held is lost
        m_counters.m_historyUnwritten.fetch_add(m_pending.m_frames, std::memory_order_relaxed);
}

// Writer thread: the runs taken join those waiting for the next write; the oldest of them go
// once the newer ones alone fill the bounds, as the trim would remove their messages anyway.
void CHistoryFile::Absorb(CRuns &runs)
{
    for (auto &pending : runs.m_runs)
        m_pending.Add(std::move(pending));
    std::vector<CRun> passed;
    if (const std::size_t frames = m_pending.PassOverOldest(m_limits, passed))
        PassOver(frames);
}

// Messages that never reach the file: as good as written (and trimmed) while it is written,
// not written while it fails.
void CHistoryFile::PassOver(std::size_t frames)
{
    auto &counter = m_failing ? m_counters.m_historyUnwritten : m_counters.m_historyWritten;
    counter.fetch_add(frames, std::memory_order_relaxed);
}

void CHistoryFile::Write()
{
    if ((!m_indexStale || Reindex()) && WriteTransaction()) {
        m_counters.m_historyWritten.fetch_add(m_pending.m_frames, std::memory_order_relaxed);
        m_pending.Clear();
        if (m_failing) {
            m_failing = false;
            m_report(Priority::Notice, "writing the history file " + m_path + " again; " +
                                           std::to_string(Unwritten() - m_unwrittenBefore) +
                                           " messages were not written to it");
        }
        return;
    }
    // What was to be written waits for the next try, and goes on being trimmed meanwhile.
    const std::string why = Failure(sqlite3_errcode(m_db));
    Exec("ROLLBACK");
    m_indexStale = true;
    m_counters.m_historyErrors.fetch_add(1, std::memory_order_relaxed);
    if (!m_failing) {
        m_unwrittenBefore = Unwritten();
        m_report(Priority::Error,
                 "cannot write the history file " + m_path + ": " + why +
                     "; relaying on with the history in memory, trying again every " +
                     std::to_string(std::chrono::seconds(kRetryEvery).count()) + " s");
    }
    m_failing = true;
}

std::uint64_t CHistoryFile::Unwritten() const
{
    return m_counters.m_historyUnwritten.load(std::memory_order_relaxed);
}

// The messages waiting, but those the trim would remove at once, then the oldest rows past
// the bounds, in one transaction; m_kept follows only once it has been committed.
bool CHistoryFile::WriteTransaction()
{
    if (!Exec("BEGIN"))
        return false;
    // The oldest of the messages kept and then of those waiting that the bounds push out: the
    // kept ones are deleted, the waiting ones never inserted.
    std::size_t lines = m_kept.size() + m_pending.m_frames;
    std::size_t bytes = m_keptBytes + m_pending.m_bytes;
    const auto over = [&] { return lines > m_limits.m_lines || bytes > m_limits.m_bytes; };
    std::size_t drop = 0; // of m_kept
    for (; drop < m_kept.size() && over(); ++drop) {
        --lines;
        bytes -= m_kept[drop].m_bytes;
    }
    std::size_t skip = 0; // of the waiting messages
    for (const auto &pending : m_pending.m_runs)
        ForEachFrame(*pending.m_run, [&](const char *, std::size_t size) {
            if (over()) {
                --lines;
                bytes -= size;
                ++skip;
            }
        });
    std::vector<CKept> added;
    std::size_t addedBytes = 0;
    std::size_t at = 0;
    bool ok = true;
    static const char kEmpty = 0;
    for (const auto &pending : m_pending.m_runs) {
        ForEachFrame(*pending.m_run, [&](const char *data, std::size_t size) {
            if (!ok || at++ < skip)
                return;
            sqlite3_bind_blob64(m_insert, 1, size ? data : &kEmpty, size, SQLITE_STATIC);
            ok = sqlite3_step(m_insert) == SQLITE_DONE;
            sqlite3_reset(m_insert);
            if (ok) {
                added.push_back({sqlite3_last_insert_rowid(m_db), size});
                addedBytes += size;
            }
        });
    }
    sqlite3_clear_bindings(m_insert);
    if (!ok)
        return false;
    if (drop > 0) {
        sqlite3_bind_int64(m_trim, 1, m_kept[drop - 1].m_id);
        ok = sqlite3_step(m_trim) == SQLITE_DONE;
        sqlite3_reset(m_trim);
        if (!ok)
            return false;
    }
    if (!Exec("COMMIT"))
        return false;
    m_kept.insert(m_kept.end(), added.begin(), added.end());
    m_keptBytes += addedBytes;
    for (std::size_t i = 0; i < drop; ++i) {
        m_keptBytes -= m_kept.front().m_bytes;
        m_kept.pop_front();
    }
    return true;
}

// After a failed write the file may hold more than m_kept says (a commit that went through
// before the log's checkpoint failed): m_kept is read again from the file.
bool CHistoryFile::Reindex()
{
    sqlite3_stmt *select = nullptr;
    int code = sqlite3_prepare_v2(m_db, "SELECT id, length(payload) FROM message ORDER BY id", -1,
                                  &select, nullptr);
    std::deque<CKept> kept;
    std::size_t bytes = 0;
    while (select && (code = sqlite3_step(select)) == SQLITE_ROW) {
        kept.push_back(
            {sqlite3_column_int64(select, 0), std::size_t(sqlite3_column_int64(select, 1))});
        bytes += kept.back().m_bytes;
    }
    sqlite3_finalize(select);
    if (code != SQLITE_DONE)
        return false;
    m_kept.swap(kept);
    m_keptBytes = bytes;
    m_indexStale = false;
    return true;
}

// How many of the oldest messages kept go so that the rest fit the bounds.
std::size_t CHistoryFile::TrimCount() const
{
    std::size_t bytes = m_keptBytes;
    std::size_t drop = 0;
    for (; drop < m_kept.size() &&
           (m_kept.size() - drop > m_limits.m_lines || bytes > m_limits.m_bytes);
         ++drop)
        bytes -= m_kept[drop].m_bytes;
    return drop;
}

bool CHistoryFile::Exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite's text for code, with the system's error for an I/O error.
std::string CHistoryFile::Failure(int code) const
{
    std::string text = sqlite3_errstr(code);
    if (m_db && (code & 0xff) == SQLITE_IOERR)
        if (const int system = sqlite3_system_errno(m_db); system != 0)
            text += std::string(" (") + std::strerror(system) + ")";
    return text;
}

void CHistoryFile::Fail(const std::string &what) const
{
    throw CError("history file " + m_path + ": " + what);
}
