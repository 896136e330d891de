#include "quoin/allocator.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "framework/winapp.h"
#include "shell/quitsignals.h"

#include <QApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <memory>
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
    // --help, --version and bad options need no display.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        CCommandLineInfo info;
        if (!ParseCommandLine(arguments, info) || info.m_help || info.m_version) {
            CPalaverApp app;
            app.InitInstance(arguments);
            return app.ExitCode();
        }
    }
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
    return app.Run(QApplication::arguments());
}
