#include "quoin/allocator.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/framework/winapp.h"
#include "shell/quitsignals.h"

#include <QApplication>

#include <cstdio>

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
    InstallQuitSignals();
    QApplication qapp(argc, argv);
    CPalaverApp app;
    // A signal closes the program as closing the main window does, without
    // questions, whatever box or dialog is open: they all end, and once every
    // loop has returned (the start-up's own boxes included) the windows close.
    // One that comes before the first loop is carried out once it runs.
    WatchQuitSignals([&app] { app.BeginQuit(); });
    const bool started = app.InitInstance(QApplication::arguments());
    if (IsQuitting())
        return app.Shutdown();
    if (!started)
        return app.ExitCode();
    const int code = qapp.exec();
    return IsQuitting() ? app.Shutdown() : code;
}
