#include "quoin/allocator.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/quitsignals.h"

#include <QApplication>
#include <QByteArrayList>
#include <QFileInfo>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The platforms the QApplication will try, in its order: the one -platform names, else
// those of QT_QPA_PLATFORM (a list separated by ';', each maybe with ":options"), else
// Wayland in a Wayland session and then X11. Names only.
QByteArrayList PlatformsToTry(int argc, char *argv[])
{
    QByteArray names;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            names = argv[i + 1];
    }
    if (names.isEmpty())
        names = qgetenv("QT_QPA_PLATFORM");
    if (names.isEmpty()) {
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
            qgetenv("XDG_SESSION_TYPE") == "wayland")
            names = "wayland;";
        names += "xcb";
    }
    QByteArrayList platforms;
    for (const QByteArray &entry : names.split(';')) {
        if (const QByteArray name = entry.split(':').front().trimmed(); !name.isEmpty())
            platforms.append(name);
    }
    return platforms;
}

// Whether platform has a display to open windows on, as far as the environment tells.
// Those that need none (offscreen, minimal, a frame buffer) count as usable.
bool HasDisplay(const QByteArray &platform)
{
    if (platform == "xcb")
        return !qEnvironmentVariableIsEmpty("DISPLAY");
    if (platform.startsWith("wayland")) {
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            return true;
        // Without the variable the Wayland client library looks for "wayland-0".
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/wayland-0"));
    }
    return true;
}

// Without a display the QApplication aborts the program with a note on reinstalling
// it. Told here in plain words instead, before it is built.
bool CheckForDisplay(int argc, char *argv[])
{
    const QByteArrayList platforms = PlatformsToTry(argc, argv);
    if (std::any_of(platforms.begin(), platforms.end(), HasDisplay))
        return true;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        std::fputs("palaver: no display to open the windows on: neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set.\nStart it in a desktop session, or with "
                   "QT_QPA_PLATFORM=offscreen to run without one.\n",
                   stderr);
    else
        std::fprintf(stderr, "palaver: no display to open the windows on for QT_QPA_PLATFORM=%s.\n",
                     qgetenv("QT_QPA_PLATFORM").constData());
    return false;
}

// While the QApplication is built: a display that is named but cannot be reached (or a
// platform plugin that will not start) ends the program as above, with exit status 1
// instead of an abort. Qt's own messages before that one still go out as usual.
QtMessageHandler g_qtHandler = nullptr;

void StartupMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtFatalMsg) {
        if (g_qtHandler)
            g_qtHandler(type, context, text);
        else
            std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, text)));
        return;
    }
    // Qt's own words on it would send the user to reinstall the program.
    std::fprintf(stderr,
                 "palaver: the display cannot be opened (DISPLAY=%s, WAYLAND_DISPLAY=%s).\n",
                 qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData());
    std::fflush(stderr);
    std::_Exit(1);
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
    if (!CheckForDisplay(argc, argv))
        return 1;
    RaiseDescriptorLimit();
    InstallQuitSignals();
    g_qtHandler = qInstallMessageHandler(StartupMessages);
    QApplication qapp(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    StartPoolThreads();
    CPalaverApp app;
    // A signal closes the program as closing the main window does, without
    // questions, whatever box or dialog is open: they all end, and once every
    // loop has returned (the start-up's own boxes included) the windows close.
    // One that comes before the first loop is carried out once it runs.
    WatchQuitSignals([&app] { app.BeginQuit(); });
    return app.Run(info);
}
