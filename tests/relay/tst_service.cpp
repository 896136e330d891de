// palaver-relay as its system service runs it: the unit's ExecStart line as written, with the
// unit's environment and the settings file, outside the service manager; a notify socket of
// the test's own and stderr as the journal's stream. And how the relay tells that stream.

#include "diagnostics.h"
#include "notify_socket.h"
#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

const std::string kPackaging = PALAVER_SOURCE_DIR "/packaging";

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The unit's [Service] as the service manager reads the parts the relay sees: the
// environment (Environment=, then the settings file, whose later lines win) and the
// command line, expanded as systemd.service(5) says: "${NAME}" is the value as it is,
// a word "$NAME" the value split at white space into words (none for an empty value).
struct CUnitCommand
{
    std::map<std::string, std::string> m_environment;
    std::vector<std::string> m_argv;
};

void ReadAssignments(const std::string &text, std::map<std::string, std::string> &into)
{
    for (std::string line : Lines(text)) {
        line.erase(0, line.find_first_not_of(" \t"));
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        into[line.substr(0, equals)] = value;
    }
}

CUnitCommand UnitCommand(const std::string &unit, const std::string &settings)
{
    CUnitCommand command;
    std::string execStart;
    for (const std::string &line : Lines(unit)) {
        if (line.starts_with("Environment="))
            ReadAssignments(line.substr(std::string("Environment=").size()), command.m_environment);
        else if (line.starts_with("EnvironmentFile="))
            ReadAssignments(settings, command.m_environment);
        else if (line.starts_with("ExecStart="))
            execStart = line.substr(std::string("ExecStart=").size());
    }
    for (std::string word : Words(execStart)) {
        if (word.starts_with("$") && !word.starts_with("${")) {
            for (const std::string &part : Words(command.m_environment[word.substr(1)]))
                command.m_argv.push_back(part);
            continue;
        }
        for (std::size_t at; (at = word.find("${")) != std::string::npos;) {
            const auto end = word.find('}', at);
            word.replace(at, end - at + 1,
                         command.m_environment[word.substr(at + 2, end - at - 2)]);
        }
        command.m_argv.push_back(word);
    }
    return command;
}

const std::string kUnitIn = ReadFile(kPackaging + "/palaver-relay.service.in");
const std::string kSettings = ReadFile(kPackaging + "/palaver-relay.default");

TEST(RelayService, TheShippedSettingsGiveTheDefaultPortAndTheEventsLog)
{
    ASSERT_FALSE(kUnitIn.empty());
    ASSERT_FALSE(kSettings.empty());
    const CUnitCommand command = UnitCommand(kUnitIn, kSettings);
    EXPECT_EQ(command.m_argv, (std::vector<std::string>{"@PALAVER_RELAY_BIN@", "--port", "10000",
                                                        "--log", "events"}));
    EXPECT_EQ(command.m_environment.at("LC_ALL"), "C.UTF-8");
}

// The ExecStart line with the settings an operator would write: loopback only, a cluster
// whose Redis is not there (a warning), and an address not yet on the machine.
class RelayServiceRun : public ::testing::Test
{
protected:
    std::optional<CRelayProcess> Start(const std::string &settings)
    {
        CUnitCommand command = UnitCommand(kUnitIn, kSettings + settings);
        if (command.m_argv.empty() || command.m_argv[0] != "@PALAVER_RELAY_BIN@")
            return std::nullopt;
        const std::vector<std::string> args(command.m_argv.begin() + 1, command.m_argv.end());
        CRelayChild child;
        for (const auto &[name, value] : command.m_environment)
            child.m_environment.push_back(name + "=" + value);
        child.m_environment.push_back(m_manager.Variable());
        child.m_journalStream = true;
        return std::optional<CRelayProcess>(std::in_place, args, child);
    }

    // Every stderr line carries a journal priority, one of error, warning, notice.
    static void ExpectEveryLinePrefixed(const std::string &err)
    {
        const std::regex prefixed("<[345]>palaver-relay: .+");
        const std::vector<std::string> lines = Lines(err);
        EXPECT_FALSE(lines.empty());
        for (const std::string &line : lines)
            EXPECT_TRUE(std::regex_match(line, prefixed)) << line;
    }

    CNotifySocket m_manager;
};

TEST_F(RelayServiceRun, ReadyWithJournalPrioritiesThenACleanStop)
{
    ASSERT_TRUE(m_manager.Valid());
    auto relay = Start("PALAVER_RELAY_PORT=0\n"
                       "PALAVER_RELAY_OPTIONS=\"--listen 127.0.0.1 --listen 192.0.2.1 "
                       "--cluster redis://127.0.0.1:1/room\"\n");
    ASSERT_TRUE(relay) << "the unit's ExecStart does not start with the relay's path";
    EXPECT_TRUE(m_manager.Until("READY=1")) << m_manager.All();
    // The two addresses' lines and the cluster's first failure, in whatever order the I/O
    // and cluster threads print them.
    const std::regex expected[] = {
        std::regex("<5>palaver-relay: listening on 127\\.0\\.0\\.1:([0-9]+)"),
        std::regex("<5>palaver-relay: listening on 192\\.0\\.2\\.1:.+"),
        std::regex("<4>palaver-relay: cluster down on redis://127\\.0\\.0\\.1:1/room: .+"),
    };
    bool seen[std::size(expected)] = {};
    std::uint16_t port = 0;
    for (int i = 0; i < 20 && std::count(std::begin(seen), std::end(seen), false) > 0; ++i) {
        const auto line = relay->Err().Until(std::regex(".*"));
        ASSERT_TRUE(line) << relay->Err().All();
        const std::string text = line->str();
        for (std::size_t at = 0; at < std::size(expected); ++at) {
            std::smatch match;
            if (std::regex_match(text, match, expected[at])) {
                seen[at] = true;
                if (at == 0)
                    port = std::uint16_t(std::stoi(match[1]));
            }
        }
    }
    for (std::size_t at = 0; at < std::size(expected); ++at)
        EXPECT_TRUE(seen[at]) << "line " << at;
    ASSERT_NE(port, 0);

    // The events log of the unit: a connection is one line on stdout, which the journal
    // stores at its own default priority.
    CPeer peer = CPeer::Connect(port);
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(relay->Out().Until(std::regex("#1 127\\.0\\.0\\.1:[0-9]+ *>Accept")));

    EXPECT_EQ(relay->Stop(), 0);
    EXPECT_TRUE(m_manager.Until("STOPPING=1")) << m_manager.All();
    ExpectEveryLinePrefixed(relay->Err().All());
}

TEST_F(RelayServiceRun, AFailureToListenIsAnErrorWithStatusOne)
{
    ASSERT_TRUE(m_manager.Valid());
    const CListenSocket taken("127.0.0.1");
    ASSERT_TRUE(taken.Valid());
    auto relay = Start("PALAVER_RELAY_PORT=" + std::to_string(taken.Port()) +
                       "\nPALAVER_RELAY_OPTIONS=\"--listen 127.0.0.1\"\n");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->Wait(), 1);
    const std::string err = relay->Err().All();
    EXPECT_NE(err.find("<3>palaver-relay: cannot listen on 127.0.0.1:"), std::string::npos) << err;
    ExpectEveryLinePrefixed(err);
    EXPECT_EQ(m_manager.All().find("READY=1"), std::string::npos);
}

TEST(RelayDiagnostics, OnlyTheStreamJournalStreamNamesIsTheJournal)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat status
    {
    };
    ASSERT_EQ(::fstat(fileno(file), &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    const struct
    {
        std::string value;
        bool journal;
    } cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + "x", false},
        {device + inode, false},
        {":" + inode, false},
        {device + ":", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsJournalStream(fileno(file), c.value.c_str()), c.journal) << c.value;
    EXPECT_FALSE(IsJournalStream(fileno(file), nullptr));
    std::fclose(file);
}

} // namespace
