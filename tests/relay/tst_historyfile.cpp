// --history-file: the file itself (what it keeps across a reopen, its bounds), and the real
// relay with it (a restart serving the same history, files it refuses, a disk that fills).

#include "historyfile.h"

#include "http_get.h"
#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of the test's own, removed with everything in it.
class CScratch
{
public:
    CScratch()
    {
        std::string pattern = (fs::temp_directory_path() / "palaver-histfile-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    CScratch(const CScratch &) = delete;
    CScratch &operator=(const CScratch &) = delete;
    ~CScratch()
    {
        std::error_code error;
        // A folder made unreadable by a test is made removable again first.
        for (const auto &entry : fs::recursive_directory_iterator(m_path, error))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(m_path, error);
    }
    std::string File(const std::string &name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

std::string Contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Sql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

CHistoryFile::CRun RunOf(const std::vector<std::string> &payloads)
{
    auto run = boost::make_shared<std::vector<char>>();
    for (const auto &payload : payloads) {
        const Bytes frame = Frame(payload);
        run->insert(run->end(), frame.begin(), frame.end());
    }
    return run;
}

// The history file in this process, its reports kept.
struct CFileUnderTest
{
    CRelayCounters m_counters;
    std::vector<std::string> m_reports;
    std::unique_ptr<CHistoryFile> m_file;

    CFileUnderTest(const std::string &path, std::size_t lines, std::size_t bytes = 1 << 20)
    {
        CChat::CHistoryLimits limits;
        limits.m_lines = lines;
        limits.m_bytes = bytes;
        m_file = std::make_unique<CHistoryFile>(
            path, limits, m_counters,
            [this](Priority, const std::string &line) { m_reports.push_back(line); });
    }
};

// What a file keeps once written with the first bounds and reopened with the second: the
// newest messages within both, in order; a reopen with smaller bounds trims at once.
TEST(HistoryFile, KeepsTheNewestMessagesWithinTheBoundsAcrossAReopen)
{
    struct Row
    {
        const char *m_name;
        std::size_t m_lines, m_bytes;             // while writing
        std::size_t m_reopenLines, m_reopenBytes; // when reopened
        std::vector<std::string> m_kept;
    };
    const std::vector<std::string> runs[] = {{"a1", "b22"}, {""}, {"c333", "d4444", "e55555"}};
    const Row rows[] = {
        {"within both", 10, 1000, 10, 1000, {"a1", "b22", "", "c333", "d4444", "e55555"}},
        {"to N", 3, 1000, 3, 1000, {"c333", "d4444", "e55555"}},
        {"to B", 10, 11, 10, 11, {"d4444", "e55555"}},
        {"to one payload over B", 10, 5, 10, 5, {}},
        {"smaller N on reopen", 10, 1000, 2, 1000, {"d4444", "e55555"}},
        {"smaller B on reopen", 10, 1000, 10, 6, {"e55555"}},
    };
    // The runs in one write, and each in a write of its own.
    for (const auto &[row, oneWrite] : [&rows] {
             std::vector<std::pair<Row, bool>> cases;
             for (const Row &row : rows)
                 for (const bool oneWrite : {true, false})
                     cases.emplace_back(row, oneWrite);
             return cases;
         }()) {
        SCOPED_TRACE(std::string(row.m_name) + (oneWrite ? ", one write" : ", a write each"));
        CScratch scratch;
        const std::string path = scratch.File("history.sqlite");
        {
            CFileUnderTest writing(path, row.m_lines, row.m_bytes);
            EXPECT_TRUE(writing.m_file->TakeKept().empty());
            if (!oneWrite)
                writing.m_file->Start();
            std::uint64_t handed = 0;
            for (const auto &payloads : runs) {
                writing.m_file->Hand(RunOf(payloads));
                handed += payloads.size();
                const auto written = [&] { return writing.m_counters.m_historyWritten == handed; };
                ASSERT_TRUE(oneWrite || WaitFor(written));
            }
            if (oneWrite)
                writing.m_file->Start();
            writing.m_file->Finish();
            EXPECT_EQ(writing.m_counters.m_historyWritten, 6u);
            EXPECT_EQ(writing.m_counters.m_historyUnwritten, 0u);
            EXPECT_TRUE(writing.m_reports.empty());
        }
        CFileUnderTest reading(path, row.m_reopenLines, row.m_reopenBytes);
        EXPECT_EQ(reading.m_file->TakeKept(), row.m_kept);
        reading.m_file->Finish();
        CFileUnderTest again(path, 100, 1000);
        EXPECT_EQ(again.m_file->TakeKept(), row.m_kept);
        // The write-ahead log is folded into the file and removed at the close.
        again.m_file->Finish();
        EXPECT_FALSE(fs::exists(path + "-wal"));
    }
}

TEST(HistoryFile, ANewFileIsPrivateAndOneReadableByOthersIsSaidAndLeftAsItIs)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    {
        CFileUnderTest file(path, 10);
        file.m_file->Start();
        file.m_file->Hand(RunOf({"x"}));
        struct stat status
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((path + "-wal").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_TRUE(file.m_reports.empty());
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    CFileUnderTest file(path, 10);
    ASSERT_EQ(file.m_reports.size(), 1u);
    EXPECT_EQ(file.m_reports[0], "the history file " + path +
                                     " can be read by others (mode 0644); chmod 600 makes it "
                                     "private");
    EXPECT_EQ(file.m_file->TakeKept(), std::vector<std::string>{"x"});
    file.m_file->Finish();
    struct stat status
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// A file made empty beforehand (touch) is a new history; it keeps its own mode.
TEST(HistoryFile, AnEmptyFileIsANewHistory)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    {
        CFileUnderTest file(path, 10);
        EXPECT_TRUE(file.m_file->TakeKept().empty());
        file.m_file->Start();
        file.m_file->Hand(RunOf({"first"}));
    }
    CFileUnderTest file(path, 10);
    EXPECT_EQ(file.m_file->TakeKept(), std::vector<std::string>{"first"});
}

std::vector<std::string> RelayArgs(const std::string &path, std::vector<std::string> more = {})
{
    std::vector<std::string> args{"--port",    "0", "--listen",       "127.0.0.1",
                                  "--history", "3", "--history-file", path};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A client's messages, relayed back to it, so that they have been delivered.
void Say(CPeer &peer, const std::vector<std::string> &payloads)
{
    for (const auto &payload : payloads)
        ASSERT_TRUE(peer.Send(Frame(payload)));
    for (const auto &payload : payloads) {
        const auto got = peer.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes(payload));
    }
}

// The value of a sample of /metrics; -1 if there is none.
long long Metric(std::uint16_t monitor, const std::string &name)
{
    const std::string metrics = Get(monitor, "/metrics").m_body;
    std::smatch match;
    if (!std::regex_search(metrics, match, std::regex("\n" + name + " ([0-9]+)")))
        return -1;
    return std::stoll(match[1]);
}

// The first relay is killed once it has written what it relayed, as a crash would end it; the
// second serves the same last N first to a client that joins later, and writes what is said to
// it even when it is stopped right after.
TEST(HistoryFileRelay, ARestartedRelayServesTheSameHistoryToALateClient)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    {
        CRelayProcess relay(RelayArgs(path, {"--log", "none", "--monitor", "127.0.0.1:0"}));
        const std::uint16_t monitor = relay.WaitMonitor();
        const std::uint16_t port = relay.WaitListening();
        ASSERT_NE(port, 0);
        CPeer a = CPeer::Connect(port);
        Say(a, {"one", "two", "three", "four", "\xe5\x9b\x9b"});
        EXPECT_TRUE(WaitFor(
            [&] { return Metric(monitor, "palaver_relay_history_file_written_total") == 5; }));
        relay.Signal(SIGKILL);
        EXPECT_EQ(relay.Wait(), 128 + SIGKILL);
    }
    CRelayProcess relay(RelayArgs(path, {"--log", "none"}));
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    CPeer late = CPeer::Connect(port);
    for (const std::string expected : {"three", "four", "\xe5\x9b\x9b"}) {
        const auto got = late.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes(expected));
    }
    Say(late, {"five"});
    EXPECT_EQ(relay.Stop(), 0);
    CFileUnderTest file(path, 10);
    EXPECT_EQ(file.m_file->TakeKept(), (std::vector<std::string>{"four", "\xe5\x9b\x9b", "five"}));
}

// Every file that is not a history of ours stops the relay before it listens, named on stderr,
// and is left byte for byte as it was, with nothing beside it.
TEST(HistoryFileRelay, AFileThatIsNotOursStopsTheRelayAndIsLeftAsItWas)
{
    struct Row
    {
        const char *m_name;
        std::function<void(const std::string &path)> m_make;
        const char *m_why;
        bool m_asRoot = true; // whether the case holds for root too
    };
    const auto random = [](const std::string &path) {
        std::mt19937 generator(25);
        std::string bytes(8192, '\0');
        for (char &byte : bytes)
            byte = char(generator());
        WriteFile(path, bytes);
    };
    const auto ours = [](const std::string &path) {
        CFileUnderTest file(path, 10);
        file.m_file->Start();
        file.m_file->Hand(RunOf({"kept"}));
    };
    const Row rows[] = {
        {"random bytes", random, "not an SQLite database"},
        {"a short text", [](const std::string &path) { WriteFile(path, "hello\n"); },
         "not an SQLite database"},
        {"another program's database",
         [](const std::string &path) {
             ASSERT_TRUE(Sql(path, "CREATE TABLE message(id INTEGER PRIMARY KEY, payload BLOB);"
                                   "INSERT INTO message(payload) VALUES('theirs')"));
         },
         "an SQLite database of another program"},
        {"another program's database in WAL mode",
         [](const std::string &path) {
             ASSERT_TRUE(Sql(path, "PRAGMA application_id=7; PRAGMA journal_mode=WAL;"
                                   "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
         },
         "an SQLite database of another program"},
        {"a newer format of ours",
         [&ours](const std::string &path) {
             ours(path);
             ASSERT_TRUE(Sql(path, "PRAGMA user_version=2"));
         },
         "written by a newer palaver-relay (format 2; this one reads format 1)"},
        {"a folder", [](const std::string &path) { fs::create_directory(path); },
         "not a regular file"},
        {"a file that cannot be read",
         [&ours](const std::string &path) {
             ours(path);
             ::chmod(path.c_str(), 0);
         },
         "cannot be read: Permission denied", false},
        {"a file that cannot be written",
         [&ours](const std::string &path) {
             ours(path);
             ::chmod(path.c_str(), 0400);
         },
         "cannot be written", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.m_name);
        if (!row.m_asRoot && ::geteuid() == 0)
            continue; // access rights do not hold root back
        CScratch scratch;
        const std::string path = scratch.File("history.sqlite");
        row.m_make(path);
        const bool folder = fs::is_directory(path);
        const std::string before = folder ? "" : Contents(path);
        const auto filesBefore = std::distance(fs::directory_iterator(scratch.File("")), {});

        CRelayProcess relay(RelayArgs(path));
        EXPECT_EQ(relay.Wait(), 1);
        const std::string err = relay.Err().All();
        EXPECT_NE(err.find("palaver-relay: history file " + path + ": " + row.m_why),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("listening"), std::string::npos) << err;
        ::chmod(path.c_str(), 0600);
        if (!folder) {
            EXPECT_EQ(Contents(path), before);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch.File("")), {}), filesBefore);
    }
}

// A second relay on the file of a running one stops at start; the first goes on writing.
TEST(HistoryFileRelay, AFileInUseByAnotherRelayStopsTheSecond)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    CRelayProcess first(RelayArgs(path, {"--log", "none"}));
    const std::uint16_t port = first.WaitListening();
    ASSERT_NE(port, 0);
    CRelayProcess second(RelayArgs(path));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().All().find("palaver-relay: history file " + path +
                                      ": in use by another process"),
              std::string::npos);
    CPeer a = CPeer::Connect(port);
    Say(a, {"after"});
    EXPECT_EQ(first.Stop(), 0);
    CFileUnderTest file(path, 10);
    EXPECT_EQ(file.m_file->TakeKept(), std::vector<std::string>{"after"});
}

TEST(HistoryFileRelay, AHistoryFileNeedsAHistory)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    CRelayProcess relay({"--port", "0", "--history-file", path});
    EXPECT_EQ(relay.Wait(), 2);
    EXPECT_NE(relay.Err().All().find("'--history-file' needs '--history N' with N above 0"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(path));
}

// A file that may grow no further (the relay's file size limit) fails its writes: one line on
// stderr and in the events log, the counters in /metrics, and the room goes on.
TEST(HistoryFileRelay, AFullDiskIsSaidOnceAndTheRelayRelaysOn)
{
    CScratch scratch;
    const std::string path = scratch.File("history.sqlite");
    CRelayChild child;
    child.m_fileSize = 256 * 1024;
    CRelayProcess relay(RelayArgs(path, {"--log", "events", "--monitor", "127.0.0.1:0", "--history",
                                         "1000", "--history-bytes", "65536"}),
                        child);
    const std::uint16_t monitor = relay.WaitMonitor();
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    CPeer b = CPeer::Connect(port);
    const std::string big(32 * 1024, 'x');
    const std::regex failure(
        "palaver-relay: cannot write the history file " +
        std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        ": .*; relaying on with the history in memory, trying again "
        "every 10 s");
    bool failed = false;
    for (int round = 0; round < 400 && !failed; ++round) {
        ASSERT_TRUE(a.Send(Frame(big)));
        for (CPeer *peer : {&a, &b}) {
            const auto got = peer->ReadFrame();
            ASSERT_TRUE(got && got->size() == big.size());
        }
        failed = relay.Err().Until(failure, nullptr, 10ms).has_value();
    }
    ASSERT_TRUE(failed) << relay.Err().All(100ms);
    // What waits for the next try is trimmed to the bounds: the oldest are not written.
    for (const std::string &text : {big, big, big, std::string("still relayed")}) {
        ASSERT_TRUE(a.Send(Frame(text)));
        for (CPeer *peer : {&a, &b})
            EXPECT_EQ(peer->ReadFrame(), ToBytes(text));
    }
    EXPECT_GE(Metric(monitor, "palaver_relay_history_file_errors_total"), 1);
    EXPECT_TRUE(
        WaitFor([&] { return Metric(monitor, "palaver_relay_history_file_unwritten_total") > 0; }));
    EXPECT_TRUE(relay.Out().Until(std::regex("cannot write the history file .*")));
    EXPECT_EQ(relay.Stop(), 0);
    // The line was read already: it is the only one.
    const std::string err = relay.Err().All();
    const auto first = err.find("cannot write the history file");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(err.find("cannot write the history file", first + 1), std::string::npos) << err;
}

// With --cluster, what is written is what the channel delivers: every relay's file holds the
// messages of the clients of all of them, in the channel's one order.
TEST(HistoryFileRelay, EveryRelayOfAClusterWritesTheChannelsOrder)
{
    if (!CRedisServer::Available())
        GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
    CRedisServer redis;
    ASSERT_NE(redis.Port(), 0) << redis.Failure();
    CScratch scratch;
    const std::string paths[] = {scratch.File("one.sqlite"), scratch.File("two.sqlite")};
    std::vector<std::unique_ptr<CRelayProcess>> relays;
    std::vector<CPeer> clients;
    for (const auto &path : paths) {
        relays.push_back(std::make_unique<CRelayProcess>(RelayArgs(
            path, {"--history", "100", "--log", "events", "--cluster", redis.Url("room")})));
        ASSERT_TRUE(relays.back()->Out().Until("Cluster up"));
        const std::uint16_t port = relays.back()->WaitListening();
        ASSERT_NE(port, 0);
        clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(relays.back()->Out().Until(std::regex("#1 .*>Accept")));
    }
    const std::vector<std::pair<std::size_t, std::string>> said = {
        {0, "a1"}, {1, "b1"}, {0, "a2"}, {1, "b2"}, {1, "b3"}};
    for (const auto &[client, text] : said)
        ASSERT_TRUE(clients[client].Send(Frame(text)));
    // What the first client receives is the channel's order.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < said.size(); ++i) {
        const auto got = clients[0].ReadFrame();
        ASSERT_TRUE(got);
        order.emplace_back(got->begin(), got->end());
    }
    for (std::size_t i = 0; i < said.size(); ++i)
        ASSERT_TRUE(clients[1].ReadFrame());
    for (std::size_t i = 0; i < relays.size(); ++i) {
        EXPECT_EQ(relays[i]->Stop(), 0);
        CFileUnderTest file(paths[i], 100);
        EXPECT_EQ(file.m_file->TakeKept(), order) << paths[i];
    }
}

} // namespace
