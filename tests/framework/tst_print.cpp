#include "framework/richedit.h"

#include "framework/pagesetup.h"
#include "tests/support/modal.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kHalfInch = 36.0; // in PDF points
constexpr double kPointsPerMm = 72.0 / 25.4;

struct CWordBox
{
    QString m_word;
    double m_xMin = 0;
    double m_yMin = 0;
    double m_xMax = 0;
    double m_yMax = 0;
};

// The words of the first page of a PDF with their boxes in points from the page's
// top left corner, as pdftotext reads them.
std::vector<CWordBox> FirstPageWords(const QString &pdf)
{
    QProcess tool;
    tool.start(QStringLiteral("pdftotext"), {"-bbox", "-f", "1", "-l", "1", pdf, "-"});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return {};
    static const QRegularExpression word(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::vector<CWordBox> words;
    const QString html = QString::fromUtf8(tool.readAllStandardOutput());
    for (auto it = word.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        words.push_back({m.captured(5), m.captured(1).toDouble(), m.captured(2).toDouble(),
                         m.captured(3).toDouble(), m.captured(4).toDouble()});
    }
    return words;
}

// The size of the first page of a PDF in points, from its MediaBox.
QSizeF FirstMediaBox(const QString &pdf)
{
    QFile file(pdf);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression box(
        R"re(/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\])re");
    const QRegularExpressionMatch m = box.match(QString::fromLatin1(file.readAll()));
    if (!m.hasMatch())
        return {};
    return {m.captured(3).toDouble() - m.captured(1).toDouble(),
            m.captured(4).toDouble() - m.captured(2).toDouble()};
}

// A view printed to PDF files of the test's own, on a printer with half-inch margins
// (those the application's printer starts with).
class PrintTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            << "pdftotext (poppler-utils, tools/deps.txt) measures the printed page";
        ASSERT_TRUE(m_dir.isValid());
        m_printer.setOutputFormat(QPrinter::PdfFormat);
        m_printer.setPageMargins(QMarginsF(12.7, 12.7, 12.7, 12.7), QPageLayout::Millimeter);
    }

    QString NextPdf() { return m_dir.filePath(QStringLiteral("view%1.pdf").arg(++m_pdfs)); }

    // The words of the first page of the view printed on paper of size.
    std::vector<CWordBox> PrintFirstPage(QPageSize::PageSizeId size)
    {
        const QString pdf = NextPdf();
        m_printer.setOutputFileName(pdf);
        m_printer.setPageSize(QPageSize(size));
        m_view.Print(&m_printer);
        return FirstPageWords(pdf);
    }

    QTemporaryDir m_dir;
    QPrinter m_printer{QPrinter::HighResolution};
    CRichEditView m_view;
    int m_pdfs = 0;
};

} // namespace

// The view prints with its own margins, half an inch on every side, and nothing
// added: the first word starts half an inch from the left and top edges, and the
// longest line ends no further than half an inch from the right edge.
TEST_F(PrintTest, HalfInchMarginsOnThePdfPage)
{
    // Two lines, then a paragraph long enough to wrap at the right margin.
    QString text = QStringLiteral("Hello margins\nsecond line\n");
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("wrap%1 ").arg(i);
    m_view.ReplaceSel(text);

    for (const auto size : {QPageSize::A4, QPageSize::Letter}) {
        SCOPED_TRACE(QPageSize::name(size).toStdString());
        const std::vector<CWordBox> words = PrintFirstPage(size);
        ASSERT_GE(words.size(), 10u);
        EXPECT_EQ(words.front().m_word, "Hello");
        // A glyph's box may start a little inside its advance; 2 pt is far below the
        // 2 cm (57 pt) a document layout of its own would add.
        EXPECT_NEAR(words.front().m_xMin, kHalfInch, 2.0);
        EXPECT_NEAR(words.front().m_yMin, kHalfInch, 2.0);
        const double pageWidth = QPageSize(size).size(QPageSize::Point).width();
        double right = 0;
        for (const CWordBox &w : words)
            right = std::max(right, w.m_xMax);
        EXPECT_LE(right, pageWidth - kHalfInch + 0.5);
        // The wrapped paragraph fills the width between the margins.
        EXPECT_GT(right, pageWidth - kHalfInch - 60);
    }
}

// A run without a place to wrap is printed in lines that each reach the right margin, as the
// view shows it, and printing leaves the view's text as it was.
TEST_F(PrintTest, ALongRunFillsEveryPrintedLine)
{
    const QString run(CRichEditView::kLongestRun * 3, QLatin1Char('x'));
    m_view.ReplaceSel(run);
    const std::vector<CWordBox> words = PrintFirstPage(QPageSize::A4);
    EXPECT_EQ(m_view.toPlainText(), run);

    // The words of one printed line (pdftotext may cut a run into several) as one box.
    std::vector<CWordBox> lines;
    for (const CWordBox &word : words) {
        if (lines.empty() || std::abs(lines.back().m_yMin - word.m_yMin) > 1.0) {
            lines.push_back(word);
            continue;
        }
        lines.back().m_xMin = std::min(lines.back().m_xMin, word.m_xMin);
        lines.back().m_xMax = std::max(lines.back().m_xMax, word.m_xMax);
    }
    ASSERT_GE(lines.size(), 5u);
    const double pageWidth = QPageSize(QPageSize::A4).size(QPageSize::Point).width();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_NEAR(lines[i].m_xMin, kHalfInch, 2.0) << i;
        // Within one glyph of the margin.
        EXPECT_GT(lines[i].m_xMax, pageWidth - kHalfInch - 10) << i;
        EXPECT_LE(lines[i].m_xMax, pageWidth - kHalfInch + 0.5) << i;
    }
}

// What the page set-up dialog chose for a printer is what the print dialog prints with:
// paper, orientation and each margin reach the PDF page, and neither a second opening of
// the page set-up nor a second print through the dialog loses them.
struct CLayoutCase
{
    const char *m_name;
    QPageSize::PageSizeId m_paper;
    bool m_landscape;
    QMarginsF m_mm; // left, top, right, bottom
};

void PrintTo(const CLayoutCase &c, std::ostream *out)
{
    *out << c.m_name;
}

class PageSetupPrintTest : public PrintTest, public ::testing::WithParamInterface<CLayoutCase>
{
};

TEST_P(PageSetupPrintTest, ChosenLayoutIsThePrintedPage)
{
    const CLayoutCase &c = GetParam();
    QString text;
    for (int i = 0; i < 300; ++i)
        text += QStringLiteral("word%1 ").arg(i);
    m_view.ReplaceSel(QStringLiteral("First\n") + text);

    // The user's choices, as made in the dialog.
    PalaverTest::OnNextModal<CPageSetupDlg>([&c](CPageSetupDlg *dlg) {
        dlg->PaperSize()->setCurrentIndex(dlg->PaperSize()->findData(QPageSize(c.m_paper).key()));
        (c.m_landscape ? dlg->Landscape() : dlg->Portrait())->click();
        dlg->Margin(CPageSetupDlg::Left)->setValue(c.m_mm.left());
        dlg->Margin(CPageSetupDlg::Top)->setValue(c.m_mm.top());
        dlg->Margin(CPageSetupDlg::Right)->setValue(c.m_mm.right());
        dlg->Margin(CPageSetupDlg::Bottom)->setValue(c.m_mm.bottom());
        dlg->accept();
    });
    CPageSetupDlg setup;
    ASSERT_EQ(setup.DoModal(&m_printer), IDOK);

    QSizeF paper = QPageSize(c.m_paper).size(QPageSize::Point);
    if (c.m_landscape)
        paper.transpose();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const QString pdf = NextPdf();
        m_printer.setOutputFileName(pdf);
        PalaverTest::OnNextModal<QPrintDialog>([](QPrintDialog *dialog) { dialog->accept(); });
        m_view.OnFilePrint(&m_printer);

        const QSizeF media = FirstMediaBox(pdf);
        EXPECT_NEAR(media.width(), paper.width(), 1.0);
        EXPECT_NEAR(media.height(), paper.height(), 1.0);
        const std::vector<CWordBox> words = FirstPageWords(pdf);
        ASSERT_GE(words.size(), 10u);
        EXPECT_EQ(words.front().m_word, "First");
        EXPECT_NEAR(words.front().m_xMin, c.m_mm.left() * kPointsPerMm, 2.0);
        EXPECT_NEAR(words.front().m_yMin, c.m_mm.top() * kPointsPerMm, 2.0);
        double right = 0;
        double bottom = 0;
        for (const CWordBox &w : words) {
            right = std::max(right, w.m_xMax);
            bottom = std::max(bottom, w.m_yMax);
        }
        const double rightEdge = paper.width() - c.m_mm.right() * kPointsPerMm;
        EXPECT_LE(right, rightEdge + 0.5);
        EXPECT_GT(right, rightEdge - 60);
        EXPECT_LE(bottom, paper.height() - c.m_mm.bottom() * kPointsPerMm + 0.5);
    }

    // Opened again, the dialog shows what was chosen.
    bool shown = false;
    PalaverTest::OnNextModal<CPageSetupDlg>([&c, &shown](CPageSetupDlg *dlg) {
        shown = dlg->Landscape()->isChecked() == c.m_landscape &&
                dlg->PaperSize()->currentData().toString() == QPageSize(c.m_paper).key() &&
                dlg->Margin(CPageSetupDlg::Left)->value() == c.m_mm.left() &&
                dlg->Margin(CPageSetupDlg::Bottom)->value() == c.m_mm.bottom();
        dlg->reject();
    });
    CPageSetupDlg again;
    EXPECT_EQ(again.DoModal(&m_printer), IDCANCEL);
    EXPECT_TRUE(shown);
}

INSTANTIATE_TEST_SUITE_P(Layouts,
                         PageSetupPrintTest,
                         ::testing::Values(CLayoutCase{"A4Landscape30mm", QPageSize::A4, true,
                                                       QMarginsF(30, 30, 30, 30)},
                                           CLayoutCase{"LetterPortraitUneven", QPageSize::Letter,
                                                       false, QMarginsF(35, 15, 10, 25)}),
                         [](const ::testing::TestParamInfo<CLayoutCase> &info) {
                             return std::string(info.param.m_name);
                         });

// Margins that leave nothing of the paper are refused: the dialog stays open and the
// printer keeps its layout.
TEST_F(PrintTest, PageSetupRefusesMarginsWiderThanThePaper)
{
    QString refusal;
    PalaverTest::OnNextModal<CPageSetupDlg>([&refusal](CPageSetupDlg *dlg) {
        dlg->Portrait()->click();
        dlg->Margin(CPageSetupDlg::Left)->setValue(110);
        dlg->Margin(CPageSetupDlg::Right)->setValue(110);
        PalaverTest::CloseNextMessageBox(&refusal);
        dlg->accept();
        // Still open once the box is closed; then given up.
        QTimer::singleShot(500, dlg, [dlg] {
            EXPECT_TRUE(dlg->isVisible());
            dlg->reject();
        });
    });
    const QPageLayout before = m_printer.pageLayout();
    CPageSetupDlg setup;
    EXPECT_EQ(setup.DoModal(&m_printer), IDCANCEL);
    EXPECT_FALSE(refusal.isEmpty());
    EXPECT_TRUE(m_printer.pageLayout().isEquivalentTo(before));
}
