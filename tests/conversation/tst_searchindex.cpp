#include "conversation/searchindex.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

using PalaverTest::WaitFor;

namespace {

// The reports of an index, from whichever thread.
class CReports
{
public:
    CSearchIndex::Report Sink()
    {
        return [this](const QString &text) {
            std::lock_guard lock(m_mutex);
            m_texts.append(text);
        };
    }
    QStringList Texts() const
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_texts;
};

// One search, waited for: the hits' texts (or titles), newest first.
std::vector<CSearchIndex::CHit> Find(CSearchIndex &index, const QString &text)
{
    std::mutex mutex;
    std::optional<std::vector<CSearchIndex::CHit>> answer;
    index.Search(text, [&](std::uint64_t, std::vector<CSearchIndex::CHit> hits) {
        std::lock_guard lock(mutex);
        answer = std::move(hits);
    });
    const bool answered = WaitFor([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    });
    EXPECT_TRUE(answered) << text.toStdString();
    std::lock_guard lock(mutex);
    return answered ? *answer : std::vector<CSearchIndex::CHit>{};
}

QStringList Texts(const std::vector<CSearchIndex::CHit> &hits)
{
    QStringList texts;
    for (const CSearchIndex::CHit &hit : hits)
        texts.append(hit.m_text);
    return texts;
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t Mode(const QString &path)
{
    struct stat info
    {
    };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// In UTC: the writer thread asks the clock too, and local time is the user-interface thread's.
const QDateTime kMorning(QDate(2026, 12, 18), QTime(9, 30, 0), Qt::UTC);

} // namespace

// The lines of a server window and of a client window reach the file, with their titles
// and the time they were shown, written on a thread of the index's own; the folder made is
// private and the file 0600; answers come newest first, and a reopened index has them.
TEST(SearchIndex, KeepsEveryWindowsLinesOffTheCallingThread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data/palaver/history.sqlite");
    CReports reports;
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    CSearchIndex::COptions options;
    std::atomic<std::int64_t> now{kMorning.toMSecsSinceEpoch()};
    options.m_clock = [&] { return now.load(); };
    options.m_committed = [&](std::size_t) {
        std::lock_guard lock(mutex);
        writers.push_back(std::this_thread::get_id());
    };
    {
        CSearchIndex index(path, reports.Sink(), options);
        ASSERT_TRUE(index.IsOpen()) << index.Problem().toStdString();
        index.Add("server:10000",
                  {"127.0.0.1:40000  >おはようございます", "127.0.0.1:40000 が接続"});
        now = kMorning.addSecs(60).toMSecsSinceEpoch();
        index.Add("localhost:10000", {"おはようございます、皆さん"});
        index.Flush();
        const auto hits = Find(index, "おはよう");
        ASSERT_EQ(hits.size(), 2u);
        EXPECT_EQ(hits[0].m_title, "localhost:10000");
        EXPECT_EQ(hits[0].m_shown, kMorning.addSecs(60));
        EXPECT_EQ(hits[1].m_title, "server:10000");
        EXPECT_EQ(hits[1].m_text, "127.0.0.1:40000  >おはようございます");
        EXPECT_EQ(hits[1].m_shown, kMorning);
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(writers.size(), 2u);
        for (const std::thread::id &writer : writers)
            EXPECT_NE(writer, std::this_thread::get_id());
    }
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(QFileInfo(path).path()), 0700u);
    EXPECT_EQ(Mode(dir.filePath("data")), 0700u);
    CSearchIndex again(path, reports.Sink(), options);
    EXPECT_EQ(Texts(Find(again, "接続")), QStringList{"127.0.0.1:40000 が接続"});
    EXPECT_TRUE(reports.Texts().isEmpty()) << reports.Texts().join('\n').toStdString();
}

// Substrings without word breaks, of three characters and more (trigrams) and of one or
// two (the scan); the user's text is always literal: quotes, FTS operators, column filters,
// prefix stars and LIKE's wildcards find themselves and nothing else.
TEST(SearchIndex, FindsLiteralSubstringsOfAnyLength)
{
    QTemporaryDir dir;
    CReports reports;
    CSearchIndex index(dir.filePath("history.sqlite"), reports.Sink());
    ASSERT_TRUE(index.IsOpen());
    index.Add("a", {
                       "今日は東京都庁に行きました",       // 0
                       "京都の紅葉がきれいだった",         // 1
                       "He said \"hi\" and left",          // 2
                       "cats OR dogs",                     // 3
                       "NEAR(cats dogs) is no query here", // 4
                       "text:value and pre* and -minus",   // 5
                       "100% sure, file_name.txt",         // 6
                       "Hello World",                      // 7
                       "cats and dogs",                    // 8
                   });
    index.Flush();
    struct Row
    {
        const char *m_query;
        QStringList m_found; // newest first
    };
    const Row rows[] = {
        {"東京都", {"今日は東京都庁に行きました"}},
        {"京都", {"京都の紅葉がきれいだった", "今日は東京都庁に行きました"}},
        {"都", {"京都の紅葉がきれいだった", "今日は東京都庁に行きました"}},
        {"紅葉がき", {"京都の紅葉がきれいだった"}},
        {"\"hi\"", {"He said \"hi\" and left"}},
        {"\"", {"He said \"hi\" and left"}},
        {"d \"h", {"He said \"hi\" and left"}},
        {"cats OR dogs", {"cats OR dogs"}},
        {"OR", {"Hello World", "cats OR dogs"}}, // ASCII case folded
        {"NEAR(cats dogs)", {"NEAR(cats dogs) is no query here"}},
        {"text:value", {"text:value and pre* and -minus"}},
        {"pre*", {"text:value and pre* and -minus"}},
        {"-minus", {"text:value and pre* and -minus"}},
        {"%", {"100% sure, file_name.txt"}},
        {"_", {"100% sure, file_name.txt"}},
        {"e_n", {"100% sure, file_name.txt"}},
        {"hello", {"Hello World"}}, // ASCII case folded
        {"LO", {"Hello World"}},
        {"nowhere", {}},
        {"", {}},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Texts(Find(index, QString::fromUtf8(row.m_query))), row.m_found) << row.m_query;
    }
    EXPECT_EQ(CSearchIndex::PhraseQuery("a\"b"), "\"a\"\"b\"");
    EXPECT_TRUE(reports.Texts().isEmpty());
}

// Newest first, at most kMaxHits, whether trigrams or the scan answer.
TEST(SearchIndex, AnswersTheNewestHitsWithinTheBound)
{
    QTemporaryDir dir;
    CSearchIndex index(dir.filePath("history.sqlite"), {});
    std::vector<QString> lines;
    for (int i = 0; i < CSearchIndex::kMaxHits + 50; ++i)
        lines.push_back(QStringLiteral("行 %1 の検索語").arg(i));
    index.Add("a", std::move(lines));
    index.Flush();
    for (const char *query : {"の検索語", "検"}) {
        const QStringList found = Texts(Find(index, QString::fromUtf8(query)));
        ASSERT_EQ(found.size(), CSearchIndex::kMaxHits) << query;
        EXPECT_EQ(found.front(), QStringLiteral("行 %1 の検索語").arg(CSearchIndex::kMaxHits + 49));
        EXPECT_EQ(found.back(), "行 50 の検索語");
    }
}

// Lines older than the days kept leave the index when it opens; clearing empties it, and
// leaves nothing of the lines in the file.
TEST(SearchIndex, RemovesOldLinesAndClears)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    std::atomic<std::int64_t> now{kMorning.toMSecsSinceEpoch()};
    CSearchIndex::COptions options;
    options.m_days = 5;
    options.m_clock = [&] { return now.load(); };
    {
        CSearchIndex index(path, {}, options);
        index.Add("a", {"古い話題"});
        now = kMorning.addDays(4).toMSecsSinceEpoch();
        index.Add("a", {"新しい話題"});
        index.Flush();
        EXPECT_EQ(Find(index, "話題").size(), 2u);
    }
    now = kMorning.addDays(6).toMSecsSinceEpoch();
    CSearchIndex index(path, {}, options);
    index.Flush();
    EXPECT_EQ(Texts(Find(index, "話題")), QStringList{"新しい話題"});
    index.Clear();
    index.Flush();
    EXPECT_TRUE(Find(index, "話題").empty());
    // Gone from the file as well, not only from its tables.
    for (const QString &file : {path, path + "-wal"})
        EXPECT_FALSE(ReadAll(file).contains(QByteArray("新しい話題"))) << file.toStdString();
    index.Add("a", {"消去のあとの話題"});
    index.Flush();
    EXPECT_EQ(Texts(Find(index, "話題")), QStringList{"消去のあとの話題"});
}

// Once a later search (or Cancel) has returned, no answer comes for an earlier one.
TEST(SearchIndex, AStaleSearchIsNeverAnswered)
{
    QTemporaryDir dir;
    CSearchIndex index(dir.filePath("history.sqlite"), {});
    std::vector<QString> lines;
    for (int i = 0; i < 20000; ++i)
        lines.push_back(QStringLiteral("line %1 with some words in it").arg(i));
    index.Add("a", std::move(lines));
    index.Flush();
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> replaced{false};
        std::atomic<bool> staleAfterwards{false};
        std::atomic<int> answers{0};
        index.Search("o", [&](std::uint64_t, std::vector<CSearchIndex::CHit>) {
            if (replaced)
                staleAfterwards = true;
        });
        index.Search(round % 2 ? "words" : "line 1", [&](std::uint64_t, auto) { ++answers; });
        replaced = true;
        ASSERT_TRUE(WaitFor([&] { return answers.load() == 1; }));
        std::atomic<bool> cancelled{false};
        index.Search("some", [&](std::uint64_t, auto) {
            if (cancelled)
                staleAfterwards = true;
        });
        index.Cancel();
        cancelled = true;
        // Time for an answer that should not come.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        EXPECT_FALSE(staleAfterwards) << round;
    }
}

// A file that is not an index of ours is said once, left exactly as it was, and the index
// is off: lines and searches go nowhere, and nothing fails.
TEST(SearchIndex, LeavesForeignAndBrokenFilesAlone)
{
    struct Row
    {
        const char *m_name;
        std::function<void(const QString &path)> m_make;
        const char *m_said;
    };
    const auto sqlite = [](const char *sql) {
        return [sql](const QString &path) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        };
    };
    const auto bytes = [](QByteArray content) {
        return [content](const QString &path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
    };
    const Row rows[] = {
        {"text", bytes(QByteArray("not a database at all\n").repeated(200)),
         "データベースではない"},
        {"header then garbage",
         bytes(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x5a')),
         "データベースではない"},
        {"another program's database",
         sqlite("CREATE TABLE notes(x); INSERT INTO notes VALUES(1);"),
         "Palaver のものではありません"},
        {"another application id",
         sqlite("PRAGMA application_id = 1234; CREATE TABLE line(id INTEGER PRIMARY KEY);"),
         "Palaver のものではありません"},
        {"a newer version",
         sqlite("PRAGMA application_id = 1347180114; PRAGMA user_version = 2;"
                "CREATE TABLE line2(id INTEGER PRIMARY KEY);"),
         "新しい版"},
        {"an unknown version",
         sqlite("PRAGMA application_id = 1347180114; CREATE TABLE line(id INTEGER PRIMARY KEY);"),
         "版 (0) が分かりません"},
    };
    for (const Row &row : rows) {
        QTemporaryDir dir;
        const QString path = dir.filePath("history.sqlite");
        row.m_make(path);
        const QByteArray before = ReadAll(path);
        ASSERT_FALSE(before.isEmpty()) << row.m_name;
        const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files);
        CReports reports;
        {
            CSearchIndex index(path, reports.Sink());
            EXPECT_FALSE(index.IsOpen()) << row.m_name;
            index.Add("a", {"一行"});
            index.Clear();
            index.Flush();
            index.Search("一行", [](std::uint64_t, auto) { ADD_FAILURE() << "answered"; });
            index.Cancel();
            EXPECT_EQ(index.Problem(), reports.Texts().value(0)) << row.m_name;
        }
        ASSERT_EQ(reports.Texts().size(), 1) << row.m_name;
        EXPECT_TRUE(reports.Texts()[0].contains(QString::fromUtf8(row.m_said)))
            << row.m_name << ": " << reports.Texts()[0].toStdString();
        EXPECT_TRUE(reports.Texts()[0].contains("history.sqlite")) << row.m_name;
        EXPECT_EQ(ReadAll(path), before) << row.m_name;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), filesBefore) << row.m_name;
    }
}
