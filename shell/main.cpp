#include "quoin/allocator.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/framework/document.h"
#include "shell/mainframe.h"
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
    QApplication qapp(argc, argv);
    CPalaverApp app;
    // A signal closes the program as closing the main window does, without
    // questions; one that comes during start-up is carried out once the loop runs.
    InstallQuitSignals([&app] {
        CDocument::SetPromptsEnabled(false);
        if (CMainFrame *frame = app.MainFrame())
            frame->close();
        else
            QCoreApplication::exit(0);
    });
    if (!app.InitInstance(QApplication::arguments()))
        return app.ExitCode();
    return qapp.exec();
}
