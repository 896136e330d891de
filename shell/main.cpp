#include "quoin/allocator.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/quitsignals.h"

#include <QApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/resource.h>

namespace {

// Every connection of a server window is a descriptor: take all the system
// allows this process.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The raster paint engine fills large areas on the global thread pool, which
// starts a thread when a paint first needs one and ends it after 30 s idle.
// Every thread start creates an event dispatcher with a wake-up descriptor; once
// a server's connections hold every descriptor that fails, and the toolkit
// aborts the program. So the pool's few threads start here, while descriptors
// are free, and stay for good: painting never starts a thread later.
constexpr int kPoolThreads = 4;

void StartPoolThreads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, kPoolThreads));
    pool->setExpiryTimeout(-1);
    const int count = pool->maxThreadCount();
    // Each task holds its thread until all have started, so that each gets one.
    auto started = std::make_shared<QSemaphore>();
    auto release = std::make_shared<QSemaphore>();
    for (int i = 0; i < count; ++i) {
        pool->start([started, release] {
            started->release();
            release->acquire();
        });
    }
    started->tryAcquire(count, 5000);
    release->release(count);
}

} // namespace

int main(int argc, char *argv[])
{
    Quoin::SetUpAllocator();
    // The command line is read once, here. --help, --version and bad options are
    // answered before the QApplication exists: they need no display. Qt's own options
    // are accepted and left to the QApplication, which takes them out of argv.
    CCommandLineInfo info;
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        ParseCommandLine(arguments, info);
    }
    if (const std::optional<int> code = AnswerCommandLine(info))
        return *code;
    RaiseDescriptorLimit();
    InstallQuitSignals();
    QApplication qapp(argc, argv);
    StartPoolThreads();
    CPalaverApp app;
    // A signal closes the program as closing the main window does, without
    // questions, whatever box or dialog is open: they all end, and once every
    // loop has returned (the start-up's own boxes included) the windows close.
    // One that comes before the first loop is carried out once it runs.
    WatchQuitSignals([&app] { app.BeginQuit(); });
    return app.Run(info);
}
