// The application's one printer: page set-up, printing and print preview of a chat window
// all work on it, so that what one of them chose holds for the others.

#include "framework/pagesetup.h"
#include "res/resource.h"
#include "shell/commands.h"
#include "tests/support/modal.h"
#include "tests/support/started_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QRadioButton>
#include <QTemporaryDir>

namespace {

// What Qt and the program say on the standard error while one is installed.
class CCapturedMessages
{
public:
    CCapturedMessages()
    {
        s_messages.clear();
        m_previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                // The offscreen platform's own note on every window with a minimum
                // size, which a real display does not print.
                if (!text.contains(QLatin1String("does not support propagateSizeHints")))
                    s_messages << text;
            });
    }
    ~CCapturedMessages() { qInstallMessageHandler(m_previous); }

    const QStringList &Messages() const { return s_messages; }

private:
    static inline QStringList s_messages;
    QtMessageHandler m_previous;
};

class PrintingTest : public PalaverTest::CStartedApp
{
protected:
    void SetUp() override
    {
        CStartedApp::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("conversation.html"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<html><body><p>printed</p></body></html>");
        file.close();
        ASSERT_TRUE(m_app.OpenDocumentFile(path));
    }

    void Trigger(int id) { m_frame->Commands()->Action(id)->trigger(); }

    QTemporaryDir m_dir;
};

TEST_F(PrintingTest, PageSetupPrintAndPreviewShareTheApplicationsPrinter)
{
    QPrinter *printer = m_app.Printer();
    // Half an inch on every side until the page set-up changes it.
    EXPECT_TRUE(printer->pageLayout().margins(QPageLayout::Millimeter) ==
                QMarginsF(12.7, 12.7, 12.7, 12.7));

    // The page set-up opens without a word on the standard error, whatever the printer.
    bool opened = false;
    {
        CCapturedMessages captured;
        if (printer->outputFormat() == QPrinter::NativeFormat) {
            PalaverTest::OnNextModal<QPageSetupDialog>([&opened](QPageSetupDialog *dialog) {
                opened = true;
                dialog->reject();
            });
            Trigger(ID_FILE_PRINT_SETUP);
            printer->setPageOrientation(QPageLayout::Landscape);
        } else {
            PalaverTest::OnNextModal<CPageSetupDlg>([&opened](CPageSetupDlg *dialog) {
                opened = true;
                dialog->Landscape()->click();
                dialog->accept();
            });
            Trigger(ID_FILE_PRINT_SETUP);
        }
        EXPECT_TRUE(captured.Messages().isEmpty()) << captured.Messages().join('\n').toStdString();
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(printer->pageLayout().orientation(), QPageLayout::Landscape);

    QPrinter *printed = nullptr;
    PalaverTest::OnNextModal<QPrintDialog>([&printed](QPrintDialog *dialog) {
        printed = dialog->printer();
        dialog->reject();
    });
    Trigger(ID_FILE_PRINT);
    EXPECT_EQ(printed, printer);

    QPrinter *previewed = nullptr;
    PalaverTest::OnNextModal<QPrintPreviewDialog>([&previewed](QPrintPreviewDialog *dialog) {
        previewed = dialog->printer();
        dialog->reject();
    });
    Trigger(ID_FILE_PRINT_PREVIEW);
    EXPECT_EQ(previewed, printer);
    EXPECT_EQ(printer->pageLayout().orientation(), QPageLayout::Landscape);
}

} // namespace
