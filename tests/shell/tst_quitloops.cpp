// A quit signal that comes while a nested event loop runs: every box, dialog
// and menu ends, nothing that waited on them goes on, and the program closes
// its windows, saves its workspace and ends with 0. Quitting is never undone,
// so each case runs in a process of its own.

#include "conversation/dlgserver.h"
#include "framework/document.h"
#include "framework/mdichild.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/mainframe.h"
#include "shell/quitsignals.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

struct CLoopCase
{
    const char *name;
    /// Opens the nested loop from the main loop.
    std::function<void(CPalaverApp &)> open;
    /// True once the loop is up (polled from inside it).
    std::function<bool()> isUp;
};

bool ModalIs(const char *className)
{
    QWidget *modal = QApplication::activeModalWidget();
    return modal && modal->inherits(className);
}

void PrintTo(const CLoopCase &c, std::ostream *os)
{
    *os << c.name;
}

// The program's own start-up in this process: signals caught, the loop run by
// Run. Raises SIGTERM once the case's loop is up, then reports what is left.
[[noreturn]] void RunAndSignal(const CLoopCase &c)
{
    InstallQuitSignals();
    CPalaverApp app;
    WatchQuitSignals([&app] { app.BeginQuit(); });
    bool raised = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!raised && c.isUp()) {
            raised = true;
            ::raise(SIGTERM);
        }
    });
    poll.start();
    QTimer::singleShot(0, [&] { c.open(app); });
    // Ends a run the signal did not end, so that the case fails rather than hangs.
    QTimer::singleShot(10000, [] { std::_Exit(3); });
    const int code = app.Run(CCommandLineInfo());
    const qsizetype windows = app.MainFrame() ? app.MainFrame()->ChildFrames().size() : 0;
    const bool saved =
        !QSettings().value(QStringLiteral("Workspace/State")).toByteArray().isEmpty();
    std::fprintf(stderr, "raised=%d code=%d windows=%d saved=%d visible=%d\n", raised, code,
                 int(windows), saved, app.MainFrame() && app.MainFrame()->isVisible());
    std::fflush(stderr);
    std::_Exit(code);
}

class QuitLoopTest : public ::testing::TestWithParam<CLoopCase>
{
};

} // namespace

TEST_P(QuitLoopTest, ASignalEndsTheLoopAndTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunAndSignal(GetParam()), ::testing::ExitedWithCode(0),
                "raised=1 code=0 windows=0 saved=1 visible=0");
}

INSTANTIATE_TEST_SUITE_P(
    Loops,
    QuitLoopTest,
    ::testing::Values(CLoopCase{"AboutBox", [](CPalaverApp &app) { app.OnAppAbout(); },
                                [] { return ModalIs("CAboutDlg"); }},
                      // The port dialog ends as cancelled: no server window opens after it.
                      CLoopCase{"ServerDialog", [](CPalaverApp &app) { app.OnFileNewServer(); },
                                [] { return ModalIs("CDlgServer"); }},
                      // A box over a dialog: both end, and the dialog is not shown again.
                      CLoopCase{"BoxOverDialog",
                                [](CPalaverApp &app) {
                                    QTimer::singleShot(50, [] {
                                        if (auto *dlg = qobject_cast<CDlgServer *>(
                                                QApplication::activeModalWidget())) {
                                            dlg->PortEdit()->setText(QStringLiteral("port"));
                                            QTest::keyClick(dlg->PortEdit(), Qt::Key_Return);
                                        }
                                    });
                                    app.OnFileNewServer();
                                },
                                [] { return ModalIs("QMessageBox"); }},
                      CLoopCase{"FileDialog", [](CPalaverApp &app) { app.OnFileOpen(); },
                                [] { return ModalIs("QFileDialog"); }},
                      CLoopCase{"PrintSetup", [](CPalaverApp &app) { app.OnFilePrintSetup(); },
                                [] { return ModalIs("QDialog"); }},
                      // The question whether to save a changed window while closing: it ends as
                      // Cancel would answer it (nothing saved), then every window closes unasked.
                      CLoopCase{"SaveQuestion",
                                [](CPalaverApp &app) {
                                    const QString path = QDir::temp().filePath(
                                        QStringLiteral("quitloops-%1.html")
                                            .arg(QCoreApplication::applicationPid()));
                                    QFile file(path);
                                    if (!file.open(QIODevice::WriteOnly))
                                        return;
                                    file.write("<html><body><p>kept</p></body></html>");
                                    file.close();
                                    if (CDocument *doc = app.OpenDocumentFile(path)) {
                                        doc->SetModifiedFlag(true);
                                        app.MainFrame()->close();
                                    }
                                    QFile saved(path);
                                    const bool kept = saved.open(QIODevice::ReadOnly) &&
                                                      saved.readAll().contains("kept");
                                    QFile::remove(path);
                                    if (!kept)
                                        std::_Exit(4);
                                },
                                [] { return ModalIs("QMessageBox"); }},
                      CLoopCase{"Menu",
                                [](CPalaverApp &app) {
                                    QMenu menu(app.MainFrame());
                                    menu.addAction(QStringLiteral("項目"));
                                    menu.exec(QPoint(10, 10));
                                },
                                [] { return QApplication::activePopupWidget() != nullptr; }}),
    [](const ::testing::TestParamInfo<CLoopCase> &info) { return std::string(info.param.name); });

// The user-interface thread is busy (a long layout, a slow start) when the signal comes:
// the signal still ends the program, at once rather than when the work is done.
TEST(QuitSignals, ASignalEndsTheProgramWhileTheLoopIsBusy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto busy = [] {
        InstallQuitSignals();
        WatchQuitSignals([] { std::_Exit(4); }); // never taken: the loop does not run
        ::raise(SIGTERM);
        // Busy for far longer than the grace, bounded so that a failure ends too.
        const auto end = std::chrono::steady_clock::now() + 20 * kQuitSignalGrace;
        while (std::chrono::steady_clock::now() < end) {
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(busy(), ::testing::KilledBySignal(SIGTERM), "");
}
