#include "conversation/searchindex.h"

#include "res/elide.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSchema[] = R"(
CREATE TABLE line(id INTEGER PRIMARY KEY, shown INTEGER NOT NULL, title TEXT NOT NULL,
                  text TEXT NOT NULL);
CREATE INDEX line_shown ON line(shown);
CREATE VIRTUAL TABLE line_fts USING fts5(text, content='line', content_rowid='id',
                                         tokenize='trigram');
)";

constexpr auto kTrimEvery = std::chrono::hours(1);

// A prepared statement, finalised with its scope.
class CStatement
{
public:
    CStatement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) !=
            SQLITE_OK)
            m_stmt = nullptr;
    }
    ~CStatement() { sqlite3_finalize(m_stmt); }
    CStatement(const CStatement &) = delete;
    CStatement &operator=(const CStatement &) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt *get() const { return m_stmt; }

    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void Bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    QString Text(int column) const
    {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column)),
            sqlite3_column_bytes(m_stmt, column));
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

    /// Runs a statement that answers no rows; then it can be bound and run again.
    int Run()
    {
        const int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        return rc;
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

bool Exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The one integer a query answers; false on any error, with its code in rc.
bool QueryInt(sqlite3 *db, const char *sql, std::int64_t *value, int *rc)
{
    sqlite3_stmt *stmt = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(stmt);
        if (*rc == SQLITE_ROW) {
            *value = sqlite3_column_int64(stmt, 0);
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return *rc == SQLITE_OK;
}

// Each folder of path that is missing, private to the user.
bool MakeFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? native : native.left(slash);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    struct stat info;
    return ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The LIKE pattern of text anywhere in a line, its own '%', '_' and '\' taken literally.
QString LikePattern(const QString &text)
{
    QString pattern = QStringLiteral("%");
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('\\'))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return pattern + QLatin1Char('%');
}

// Asked by SQLite now and then while a search runs: stops it once a newer search was made.
struct CRunning
{
    const std::atomic<std::uint64_t> *m_generation;
    std::uint64_t m_mine;
};

int StopWhenStale(void *running)
{
    const auto *r = static_cast<const CRunning *>(running);
    return r->m_generation->load() != r->m_mine ? 1 : 0;
}

} // namespace

CSearchIndex::CSearchIndex(const QString &path, Report report, COptions options)
    : m_path(path)
    , m_report(std::move(report))
    , m_options(std::move(options))
{
    if (!Open(path))
        return;
    m_open = true;
    // The removal of old lines at start counts as the first batch, for Flush.
    m_handed = 1;
    m_writer = std::thread(&CSearchIndex::RunWriter, this);
    m_queries = std::thread(&CSearchIndex::RunQueries, this);
}

CSearchIndex::~CSearchIndex()
{
    {
        std::lock_guard lock(m_queryMutex);
        m_queryStopping = true;
        ++m_generation;
    }
    m_queryWake.notify_one();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_queries.joinable())
        m_queries.join();
    if (m_writer.joinable())
        m_writer.join();
    sqlite3_close_v2(m_readDb);
    sqlite3_close_v2(m_writeDb);
}

QString CSearchIndex::DefaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/palaver/history.sqlite");
}

QString CSearchIndex::Problem() const
{
    std::lock_guard lock(m_problemMutex);
    return m_problem;
}

QString CSearchIndex::PhraseQuery(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool CSearchIndex::Open(const QString &path)
{
    const QString shown = ElideForMessage(QDir::toNativeSeparators(path));
    const QString off = QStringLiteral("ファイルはそのままにし、履歴の検索は使わずに続けます。");
    const QByteArray native = QFile::encodeName(path);
    if (!QFileInfo::exists(path)) {
        if (!MakeFolder(QFileInfo(path).path())) {
            Fail(QStringLiteral("履歴の検索のフォルダ「%1」を作れません。履歴の検索は使えません。")
                     .arg(ElideForMessage(QDir::toNativeSeparators(QFileInfo(path).path()))));
            return false;
        }
        const int fd =
            ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) {
            Fail(QStringLiteral("履歴の検索のファイル「%1」を作れません。%2")
                     .arg(shown, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        if (fd >= 0)
            ::close(fd);
    }

    // First only read, so that a file of someone else's stays exactly as it is.
    sqlite3 *probe = nullptr;
    int rc = sqlite3_open_v2(native.constData(), &probe,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::int64_t application = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
    const bool read = rc == SQLITE_OK &&
                      QueryInt(probe, "PRAGMA application_id", &application, &rc) &&
                      QueryInt(probe, "PRAGMA user_version", &version, &rc) &&
                      QueryInt(probe, "SELECT count(*) FROM sqlite_master", &objects, &rc);
    sqlite3_close_v2(probe);
    if (!read) {
        if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)
            Fail(
                QStringLiteral("履歴の検索のファイル「%1」はデータベースではないか、壊れています。")
                    .arg(shown) +
                off);
        else
            Fail(QStringLiteral("履歴の検索のファイル「%1」を開けません (%2)。")
                     .arg(shown, QString::fromUtf8(sqlite3_errstr(rc))) +
                 off);
        return false;
    }
    const bool fresh = application == 0 && version == 0 && objects == 0;
    if (!fresh && application != kApplicationId) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」は Palaver のものではありません。")
                 .arg(shown) +
             off);
        return false;
    }
    if (!fresh && version > kSchemaVersion) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」は新しい版の Palaver が書いたものです。")
                 .arg(shown) +
             off);
        return false;
    }
    if (!fresh && version != kSchemaVersion) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」の版 (%2) が分かりません。")
                 .arg(shown)
                 .arg(version) +
             off);
        return false;
    }

    for (sqlite3 **db : {&m_writeDb, &m_readDb}) {
        rc = sqlite3_open_v2(native.constData(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
        if (rc != SQLITE_OK)
            break;
        sqlite3_busy_timeout(*db, 5000);
    }
    bool ready = rc == SQLITE_OK;
    if (ready && fresh) {
        const QByteArray create =
            QByteArray("BEGIN;") + kSchema + QByteArray("PRAGMA application_id = ") +
            QByteArray::number(kApplicationId) + QByteArray("; PRAGMA user_version = ") +
            QByteArray::number(kSchemaVersion) + "; COMMIT;";
        ready = Exec(m_writeDb, create.constData());
    }
    ready = ready && Exec(m_writeDb, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (ready) {
        // A file of ours whose tables are gone or damaged.
        CStatement check(m_writeDb, "SELECT id, shown, title, text FROM line LIMIT 0");
        CStatement checkFts(m_writeDb, "SELECT rowid FROM line_fts LIMIT 0");
        ready = check && checkFts;
    }
    if (!ready) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」を使えません (%2)。")
                 .arg(shown, QString::fromUtf8(sqlite3_errmsg(m_writeDb))) +
             off);
        return false;
    }
    return true;
}

void CSearchIndex::Fail(const QString &text)
{
    m_open = false;
    {
        std::lock_guard lock(m_problemMutex);
        if (m_reported)
            return;
        m_reported = true;
        m_problem = text;
    }
    if (m_report)
        m_report(text);
}

void CSearchIndex::Add(const QString &title, std::vector<QString> lines)
{
    if (lines.empty() || !IsOpen())
        return;
    std::size_t cost = 0;
    for (QString &line : lines) {
        if (line.size() > kMaxLineChars)
            line.truncate(line.at(kMaxLineChars - 1).isHighSurrogate() ? kMaxLineChars - 1
                                                                       : kMaxLineChars);
        cost += std::size_t(line.size()) * sizeof(QChar) + 64;
    }
    CBatch batch{title, m_options.m_clock(), std::move(lines), false};
    {
        std::lock_guard lock(m_mutex);
        // The disk is far behind: these lines are not indexed.
        if (m_queued + cost > kMaxQueued && !m_queue.empty())
            return;
        m_queued += cost;
        m_queue.push_back(std::move(batch));
        ++m_handed;
    }
    m_wake.notify_one();
}

void CSearchIndex::Clear()
{
    if (!IsOpen())
        return;
    {
        std::lock_guard lock(m_mutex);
        CBatch clear;
        clear.m_clear = true;
        m_queue.push_back(std::move(clear));
        ++m_handed;
    }
    m_wake.notify_one();
}

void CSearchIndex::Flush()
{
    std::unique_lock lock(m_mutex);
    if (!m_writer.joinable())
        return;
    const std::uint64_t handed = m_handed;
    m_done.wait(lock, [&] { return m_written >= handed; });
}

void CSearchIndex::RunWriter()
{
    CStatement insertLine(m_writeDb, "INSERT INTO line(shown, title, text) VALUES (?1, ?2, ?3)");
    CStatement insertText(m_writeDb, "INSERT INTO line_fts(rowid, text) VALUES (?1, ?2)");
    if (!insertLine || !insertText) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」を使えません (%2)。")
                 .arg(ElideForMessage(QDir::toNativeSeparators(m_path)),
                      QString::fromUtf8(sqlite3_errmsg(m_writeDb))));
    }
    if (IsOpen() && !RemoveOld())
        Fail(QStringLiteral("履歴の検索のファイル「%1」から古い行を消せません (%2)。")
                 .arg(ElideForMessage(QDir::toNativeSeparators(m_path)),
                      QString::fromUtf8(sqlite3_errmsg(m_writeDb))));
    {
        std::lock_guard lock(m_mutex);
        m_written = 1;
    }
    m_done.notify_all();
    auto nextTrim = std::chrono::steady_clock::now() + kTrimEvery;
    std::vector<CBatch> batches;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_until(lock, nextTrim, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty() && m_stopping)
                return;
            batches.swap(m_queue);
            m_queued = 0;
        }
        for (const CBatch &batch : batches) {
            if (!IsOpen())
                break;
            bool ok = false;
            if (batch.m_clear) {
                ok = Exec(m_writeDb, "BEGIN; INSERT INTO line_fts(line_fts) VALUES('delete-all');"
                                     "DELETE FROM line; COMMIT;");
                // What was said leaves the file too, not only the tables: its pages are
                // rewritten, and the log of changes is emptied.
                if (ok)
                    Exec(m_writeDb, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
            } else {
                ok = Exec(m_writeDb, "BEGIN");
                for (std::size_t i = 0; ok && i < batch.m_lines.size(); ++i) {
                    insertLine.Bind(1, batch.m_shown);
                    insertLine.Bind(2, batch.m_title);
                    insertLine.Bind(3, batch.m_lines[i]);
                    ok = insertLine.Run() == SQLITE_DONE;
                    insertText.Bind(1, sqlite3_last_insert_rowid(m_writeDb));
                    insertText.Bind(2, batch.m_lines[i]);
                    ok = ok && insertText.Run() == SQLITE_DONE;
                }
                ok = ok && Exec(m_writeDb, "COMMIT");
            }
            if (!ok) {
                const QString why = QString::fromUtf8(sqlite3_errmsg(m_writeDb));
                Exec(m_writeDb, "ROLLBACK");
                Fail(QStringLiteral("履歴の検索のファイル「%1」に書き込めません (%2)。"
                                    "これ以上は記録せず、履歴の検索は使えません。")
                         .arg(ElideForMessage(QDir::toNativeSeparators(m_path)), why));
            } else if (m_options.m_committed && !batch.m_clear) {
                m_options.m_committed(batch.m_lines.size());
            }
        }
        const std::size_t count = batches.size();
        // The lines are freed here, off the user-interface thread.
        batches.clear();
        if (IsOpen() && std::chrono::steady_clock::now() >= nextTrim) {
            RemoveOld();
            nextTrim = std::chrono::steady_clock::now() + kTrimEvery;
        }
        {
            std::lock_guard lock(m_mutex);
            m_written += count;
        }
        m_done.notify_all();
    }
}

bool CSearchIndex::RemoveOld()
{
    const std::int64_t before = m_options.m_clock() - std::int64_t(m_options.m_days) * 86400000;
    CStatement unindex(m_writeDb, "INSERT INTO line_fts(line_fts, rowid, text) "
                                  "SELECT 'delete', id, text FROM line WHERE shown < ?1");
    CStatement remove(m_writeDb, "DELETE FROM line WHERE shown < ?1");
    if (!unindex || !remove || !Exec(m_writeDb, "BEGIN"))
        return false;
    unindex.Bind(1, before);
    remove.Bind(1, before);
    const bool ok = unindex.Run() == SQLITE_DONE && remove.Run() == SQLITE_DONE;
    if (!ok || !Exec(m_writeDb, "COMMIT")) {
        Exec(m_writeDb, "ROLLBACK");
        return false;
    }
    return true;
}

std::uint64_t CSearchIndex::Search(const QString &text, Answer answer)
{
    std::uint64_t query = 0;
    {
        std::lock_guard lock(m_queryMutex);
        query = ++m_generation;
        m_queryText = text;
        m_queryAnswer = std::move(answer);
        m_queryPending = true;
    }
    // An answer to the search before that is under way ends first; later ones see the number.
    {
        std::lock_guard wait(m_answerMutex);
    }
    m_queryWake.notify_one();
    return query;
}

void CSearchIndex::Cancel()
{
    Answer dropped;
    {
        std::lock_guard lock(m_queryMutex);
        ++m_generation;
        m_queryPending = false;
        dropped = std::move(m_queryAnswer);
    }
    // An answer under way ends before this returns; later ones see the new number.
    std::lock_guard wait(m_answerMutex);
}

void CSearchIndex::RunQueries()
{
    for (;;) {
        QString text;
        Answer answer;
        std::uint64_t query = 0;
        {
            std::unique_lock lock(m_queryMutex);
            m_queryWake.wait(lock, [&] { return m_queryStopping || m_queryPending; });
            if (m_queryStopping)
                return;
            m_queryPending = false;
            text = std::move(m_queryText);
            answer = std::move(m_queryAnswer);
            query = m_generation.load();
        }
        // A search that failed answers what it found before it failed (a stopped one is
        // stale and answers nothing).
        std::vector<CHit> hits = Query(text, query);
        std::lock_guard deliver(m_answerMutex);
        if (answer && m_generation.load() == query)
            answer(query, std::move(hits));
    }
}

std::vector<CSearchIndex::CHit> CSearchIndex::Query(const QString &text, std::uint64_t query)
{
    std::vector<CHit> hits;
    if (text.isEmpty() || !IsOpen())
        return hits;
    // Trigrams answer three characters or more; one or two are looked for line by line.
    const bool trigrams = text.toUcs4().size() >= 3;
    const char *sql =
        trigrams ? "SELECT id, shown, title, text FROM line WHERE id IN "
                   "(SELECT rowid FROM line_fts WHERE line_fts MATCH ?1 ORDER BY rowid DESC "
                   "LIMIT ?2) ORDER BY id DESC"
                 : "SELECT id, shown, title, text FROM line WHERE "
                   "id > (SELECT ifnull(max(id), 0) FROM line) - ?3 AND text LIKE ?1 ESCAPE '\\' "
                   "ORDER BY id DESC LIMIT ?2";
    CStatement select(m_readDb, sql);
    if (!select)
        return hits;
    select.Bind(1, trigrams ? PhraseQuery(text) : LikePattern(text));
    select.Bind(2, std::int64_t(kMaxHits));
    if (!trigrams)
        select.Bind(3, kShortScanLines);
    CRunning running{&m_generation, query};
    sqlite3_progress_handler(m_readDb, 2000, &StopWhenStale, &running);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        hits.push_back({select.Int(0), QDateTime::fromMSecsSinceEpoch(select.Int(1), Qt::UTC),
                        select.Text(2), select.Text(3)});
    }
    sqlite3_progress_handler(m_readDb, 0, nullptr, nullptr);
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
        Fail(QStringLiteral("履歴の検索のファイル「%1」は壊れています。履歴の検索は使えません。")
                 .arg(ElideForMessage(QDir::toNativeSeparators(m_path))));
    }
    return hits;
}
