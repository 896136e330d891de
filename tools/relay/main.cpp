// palaver-relay [--port N] [--listen ADDR]... [--log MODE] [--monitor ADDR:PORT]
//               [--max-frame BYTES] [--max-queue BYTES] [--encoding NAME] [--threads N]
//               [--cluster redis://HOST:PORT/CHANNEL] [--history N] [--history-bytes BYTES]
//
// stdout: the lines a server window shows (or the events log, or nothing: --log), in the
// locale's encoding (UTF-8 under a plain ASCII locale without --encoding, which stderr notes
// once); stderr: diagnostics, with the journal's priority prefixes when stderr is the journal
// (diagnostics.h). SIGINT and SIGTERM stop the relay cleanly (exit status 0) within
// a second, dropping lines that stdout does not take by then; SIGHUP is ignored. A port that
// cannot be opened gives exit status 1, bad arguments and an unknown encoding 2. Under a
// service manager that asks for it, READY=1 and a STATUS= line with the clients are sent.

#include "diagnostics.h"
#include "options.h"
#include "relay.h"
#include "service.h"

#include <pthread.h>

#include <chrono>
#include <clocale>
#include <cstdio>

int main(int argc, char **argv)
{
    const auto startTime = std::chrono::system_clock::now();
    std::setlocale(LC_ALL, "");
    const CDiagnostics diagnostics(stderr);
    const COptions options = ParseOptions(argc, argv);
    switch (options.m_action) {
    case COptions::Action::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    case COptions::Action::Version:
        std::puts("palaver-relay " PALAVER_VERSION);
        return 0;
    case COptions::Action::Fail:
        diagnostics.Say(Priority::Error, options.m_error + "\nTry 'palaver-relay --help'.");
        return 2;
    case COptions::Action::Run:
        break;
    }
    if (!PrepareProcess(options, diagnostics))
        return 2;
    // Blocked before any thread starts, so only the run's sigwait ever takes them. The
    // printer's interrupt stays blocked everywhere but in the printer thread.
    const sigset_t signals = StopSignals();
    sigset_t blocked = signals;
    sigaddset(&blocked, CRelay::kInterruptSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    return RunRelay(options, signals, PALAVER_VERSION, startTime, diagnostics);
}
