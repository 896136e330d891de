// Opening a saved conversation: files of a given size in several shapes, each opened through a
// server window's template as ファイルを開く opens it, in an offscreen QApplication, the window
// at 800x600. Measures, for each shape, the time from the open to the first paint of the lines
// in sight (the window answers nothing in between), the time of a resize to 1000x700 (every
// paragraph in sight laid out again), the paragraphs the view holds and the memory the
// process grew by.
//
//   bench_convload [--mib M] [--shape NAME]...
//
// Shapes: run (one unbroken run of letters, no place to wrap), words (one line of words),
// lines (lines of about 40 bytes), html (the paragraphs of a saved conversation, about 190
// bytes a line), htmlrun (one HTML paragraph of an unbroken run). Default: every shape at
// 8 MiB. A file larger than the bound that opening accepts is refused: that is measured too.

#include "bench/loadkit.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "framework/convfile.h"
#include "framework/doctemplate.h"
#include "quoin/allocator.h"
#include "shell/childframe.h"
#include "tests/support/frames.h"
#include "tests/support/modal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using LoadKit::RssKiB;

QByteArray Shape(const std::string &shape, qint64 size)
{
    QByteArray bytes;
    bytes.reserve(size + 256);
    if (shape == "run") {
        bytes.fill('x', size);
    } else if (shape == "words") {
        while (bytes.size() < size)
            bytes += "word ";
        bytes.truncate(size);
    } else if (shape == "lines") {
        for (int i = 0; bytes.size() < size; ++i)
            bytes += "12:34:56 <name> line " + QByteArray::number(i).rightJustified(8, '0') +
                     " of text\n";
        bytes.truncate(size);
    } else if (shape == "html" || shape == "htmlrun") {
        bytes = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
                "\"http://www.w3.org/TR/REC-html40/strict.dtd\">\n<html><head><meta "
                "charset=\"utf-8\"><meta name=\"qrichtext\" content=\"1\" /></head><body "
                "style=\" font-family:'Noto Sans Mono'; font-size:10pt;\">\n";
        const QByteArray end = "</body></html>\n";
        if (shape == "htmlrun") {
            bytes += "<p>" + QByteArray(size - bytes.size() - end.size() - 7, 'x') + "</p>";
        } else {
            for (int i = 0; bytes.size() + end.size() + 200 < size; ++i)
                bytes += "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
                         "margin-right:0px; -qt-block-indent:0; text-indent:0px;\">12:34:56 "
                         "&lt;name&gt; line " +
                         QByteArray::number(i).rightJustified(8, '0') +
                         " of a conversation, a few words</p>\n";
        }
        bytes += end;
    }
    return bytes;
}

void Settle(QApplication &app)
{
    for (int i = 0; i < 20; ++i)
        app.processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    qint64 mib = 8;
    std::vector<std::string> shapes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--mib") && i + 1 < argc)
            mib = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--shape") && i + 1 < argc)
            shapes.emplace_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_convload [--mib M] [--shape NAME]...\n");
            return 2;
        }
    }
    if (shapes.empty())
        shapes = {"run", "words", "lines", "html", "htmlrun"};

    QTemporaryDir settingsDir;
    qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());
    Quoin::SetUpAllocator();
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto serverTemplate = CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(128);
    QTemporaryDir files;

    std::printf("bound %lld MiB; files of %lld MiB\n",
                static_cast<long long>(kMaxConversationFileSize >> 20),
                static_cast<long long>(mib));
    std::printf("%-8s %10s %10s %11s %10s %9s\n", "shape", "open ms", "resize ms", "paragraphs",
                "RSS +MiB", "result");
    for (const std::string &shape : shapes) {
        const QString path = files.filePath(QString::fromStdString(shape) +
                                            (shape.rfind("html", 0) == 0 ? ".html" : ".txt"));
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(Shape(shape, mib << 20)) < 0) {
                std::fprintf(stderr, "bench_convload: cannot write %s\n", qPrintable(path));
                return 2;
            }
        }
        Settle(app);
        const long before = RssKiB();
        // A refusal says so in a message box, which the bench closes.
        QString refusal;
        PalaverTest::CloseNextMessageBox(&refusal, 60000);
        QElapsedTimer clock;
        clock.start();
        auto *doc = static_cast<CPalaverDocServer *>(serverTemplate->OpenDocumentFile(path));
        if (!doc) {
            std::printf("%-8s %10lld %10s %11s %10s %9s\n", shape.c_str(),
                        static_cast<long long>(clock.elapsed()), "-", "-", "-", "refused");
            continue;
        }
        CPalaverView *view = doc->GetView();
        QWidget *window = view->window();
        window->resize(800, 600);
        window->show();
        view->viewport()->repaint();
        Settle(app);
        const qint64 opened = clock.elapsed();
        clock.restart();
        window->resize(1000, 700);
        view->viewport()->repaint();
        Settle(app);
        const qint64 resized = clock.elapsed();
        std::printf("%-8s %10lld %10lld %11d %10.1f %9s\n", shape.c_str(),
                    static_cast<long long>(opened), static_cast<long long>(resized),
                    view->document()->blockCount(), double(RssKiB() - before) / 1024, "opened");
        std::fflush(stdout);
        PalaverTest::DeleteChildFrames();
        Settle(app);
    }
    return 0;
}
