// What the relay's command line makes of the threads.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

COptions Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "palaver-relay");
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    return ParseOptions(int(argv.size()), argv.data());
}

TEST(RelayOptions, ARoomWithAPassphraseIsSpreadOverThreadsUnlessTheyAreGiven)
{
    const unsigned automatic = AutomaticThreads(std::thread::hardware_concurrency());
    const struct
    {
        std::vector<std::string> args;
        unsigned threads;
        unsigned perThread;
    } cases[] = {
        {{}, 1, 0},
        {{"--threads", "0"}, automatic, kSessionsPerThread},
        {{"--passphrase-file", "pf"}, automatic, kSessionsPerThread},
        {{"--passphrase-file", "pf", "--threads", "1"}, 1, 0},
        {{"--threads", "3", "--passphrase-file", "pf"}, 3, 0},
    };
    for (const auto &c : cases) {
        const COptions options = Parse(c.args);
        ASSERT_EQ(options.m_action, COptions::Action::Run) << options.m_error;
        EXPECT_EQ(options.m_threads, c.threads) << testing::PrintToString(c.args);
        EXPECT_EQ(options.m_sessionsPerThread, c.perThread) << testing::PrintToString(c.args);
    }
}

} // namespace
