// The search history under a million lines: the time from a keystroke (a Search call, which
// replaces the search under way) to the answer on the query thread, for queries of one, two,
// three and more characters, common and rare, and for a word typed a character at a time.
//
//   bench_search [--lines N] [--runs R] [--db PATH]
//
// Without --db the index is built in a temporary folder and removed at the end; with it, a
// file that holds the lines already is reused as it is (built first when missing).

#include "conversation/searchindex.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct COptions
{
    long m_lines = 1000000;
    int m_runs = 21;
    QString m_db;
};

COptions Parse(int argc, char **argv)
{
    COptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0)
            options.m_lines = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            options.m_runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--db") == 0)
            options.m_db = QString::fromLocal8Bit(argv[i + 1]);
    }
    return options;
}

// Words the synthetic lines are made of: Japanese without spaces between words, and ASCII
// with them. The rare words are each in about one line of 10,000.
const char *const kJapanese[] = {
    "今日", "は",   "の",   "会議", "資料", "を",   "確認",     "します", "ありがとう", "ござい",
    "ます", "明日", "東京", "大阪", "予定", "です", "よろしく", "お願い", "件",         "について",
    "対応", "完了", "進捗", "報告", "共有", "した", "ください", "まだ",   "少し",       "遅れ"};
const char *const kAscii[] = {"the",    "build", "is",     "green", "meeting", "at",
                              "ten",    "merge", "review", "patch", "release", "notes",
                              "thanks", "ok",    "lunch",  "later", "server",  "client"};
const char *const kRare[] = {"鷺", "麒麟", "蜃気楼", "quokka"};

QString SyntheticLine(std::mt19937 &random, long i)
{
    QString line;
    const bool ascii = random() % 4 == 0;
    const int words = 4 + int(random() % 12);
    for (int w = 0; w < words; ++w) {
        if (ascii) {
            if (w)
                line += QLatin1Char(' ');
            line += QLatin1String(kAscii[random() % std::size(kAscii)]);
        } else {
            line += QString::fromUtf8(kJapanese[random() % std::size(kJapanese)]);
        }
    }
    if (random() % 10000 == 0)
        line += QString::fromUtf8(kRare[random() % std::size(kRare)]);
    return QStringLiteral("%1 ").arg(i % 86400) + line;
}

void Build(CSearchIndex &index, long lines)
{
    std::mt19937 random(2026);
    QElapsedTimer timer;
    timer.start();
    constexpr long kBatch = 5000;
    for (long done = 0; done < lines;) {
        std::vector<QString> batch;
        const long count = std::min(kBatch, lines - done);
        for (long i = 0; i < count; ++i)
            batch.push_back(SyntheticLine(random, done + i));
        index.Add(done % 2 ? QStringLiteral("server:10000") : QStringLiteral("localhost:10000"),
                  std::move(batch));
        done += count;
        // The writer keeps up with the handing over, within the queue's bound.
        if (done % (kBatch * 20) == 0)
            index.Flush();
    }
    index.Flush();
    std::printf("built %ld lines in %.1f s\n", lines, double(timer.elapsed()) / 1000.0);
}

// One search, waited for: milliseconds from the call to the answer, and the hits.
struct CTimed
{
    double m_ms = 0;
    std::size_t m_hits = 0;
};

class CWaiter
{
public:
    CSearchIndex::Answer Answer(Clock::time_point *answered)
    {
        return [this, answered](std::uint64_t query, std::vector<CSearchIndex::CHit> hits) {
            std::lock_guard lock(m_mutex);
            *answered = Clock::now();
            m_query = query;
            m_hits = hits.size();
            m_wake.notify_all();
        };
    }
    std::size_t Wait(std::uint64_t query)
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::seconds(60), [&] { return m_query == query; });
        return m_hits;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_query = 0;
    std::size_t m_hits = 0;
};

CTimed TimeOne(CSearchIndex &index, const QString &text)
{
    CWaiter waiter;
    Clock::time_point answered;
    const Clock::time_point start = Clock::now();
    const std::uint64_t query = index.Search(text, waiter.Answer(&answered));
    const std::size_t hits = waiter.Wait(query);
    return {std::chrono::duration<double, std::milli>(answered - start).count(), hits};
}

// text typed a character at a time, each keystroke 30 ms after the one before: from the last
// keystroke to the answer of the whole text (the earlier searches are replaced as it types).
CTimed TimeTyping(CSearchIndex &index, const QString &text)
{
    CWaiter waiter;
    Clock::time_point answered;
    std::uint64_t query = 0;
    Clock::time_point last;
    // The texts typed are of whole characters in UTF-16 units (no surrogates).
    for (qsizetype n = 1; n <= text.size(); ++n) {
        if (n > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        last = Clock::now();
        query = index.Search(text.left(n), waiter.Answer(&answered));
    }
    const std::size_t hits = waiter.Wait(query);
    return {std::chrono::duration<double, std::milli>(answered - last).count(), hits};
}

void Report(const char *what, const QString &text, std::vector<CTimed> runs)
{
    std::sort(runs.begin(), runs.end(),
              [](const CTimed &a, const CTimed &b) { return a.m_ms < b.m_ms; });
    const auto at = [&](double share) {
        return runs[std::min(runs.size() - 1, std::size_t(share * double(runs.size())))].m_ms;
    };
    std::printf("| %-22s | %-16s | %5zu | %7.2f | %7.2f | %7.2f |\n", what, qUtf8Printable(text),
                runs.front().m_hits, at(0.5), at(0.95), runs.back().m_ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const COptions options = Parse(argc, argv);
    QTemporaryDir dir;
    const QString path = options.m_db.isEmpty() ? dir.filePath("history.sqlite") : options.m_db;
    const bool exists = QFileInfo::exists(path);
    CSearchIndex::COptions indexOptions;
    indexOptions.m_days = 36500;
    CSearchIndex index(
        path,
        [](const QString &text) {
            std::fprintf(stderr, "bench_search: %s\n", qUtf8Printable(text));
        },
        indexOptions);
    if (!index.IsOpen())
        return 1;
    if (!exists)
        Build(index, options.m_lines);
    std::printf("%s: %.0f MiB\n", qUtf8Printable(path), double(QFileInfo(path).size()) / (1 << 20));

    struct CQuery
    {
        const char *m_what;
        const char *m_text;
    };
    const CQuery queries[] = {
        {"1 char, common", "の"},           {"1 char, rare", "鷺"},
        {"1 char, absent", "鼬"},           {"2 chars, common", "会議"},
        {"2 chars, rare", "麒麟"},          {"2 chars, absent", "zq"},
        {"3 chars, common", "します"},      {"3 chars, rare", "蜃気楼"},
        {"3 chars, absent", "絶無語"},      {"more, common", "ありがとう"},
        {"more, ASCII common", "meeting"},  {"more, rare", "quokka"},
        {"more, absent", "存在しない言葉"}, {"quotes and operators", "\"a\" OR b*"},
    };
    std::printf("\nFrom Search() to the answer, ms (%d runs each; hits at most %d)\n\n",
                options.m_runs, CSearchIndex::kMaxHits);
    std::printf("| %-22s | %-16s | %5s | %7s | %7s | %7s |\n", "query", "text", "hits", "p50",
                "p95", "max");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    for (const CQuery &query : queries) {
        const QString text = QString::fromUtf8(query.m_text);
        TimeOne(index, text); // warm
        std::vector<CTimed> runs;
        for (int i = 0; i < options.m_runs; ++i)
            runs.push_back(TimeOne(index, text));
        Report(query.m_what, text, runs);
    }
    std::printf("\nTyped a character every 30 ms: from the last keystroke to the answer, ms\n\n");
    std::printf("| %-22s | %-16s | %5s | %7s | %7s | %7s |\n", "typed", "text", "hits", "p50",
                "p95", "max");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    for (const char *typed : {"会議資料", "蜃気楼", "meeting", "存在しない言葉"}) {
        const QString text = QString::fromUtf8(typed);
        std::vector<CTimed> runs;
        for (int i = 0; i < std::max(3, options.m_runs / 3); ++i)
            runs.push_back(TimeTyping(index, text));
        Report("typing", text, runs);
    }
    return 0;
}
