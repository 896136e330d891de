#include "framework/richedit.h"

#include <gtest/gtest.h>

#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kHalfInch = 36.0; // in PDF points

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

// A view with half-inch margins, printed to a PDF file of the test's own.
class PrintTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            << "pdftotext (poppler-utils, tools/deps.txt) measures the printed page";
        ASSERT_TRUE(m_dir.isValid());
        m_view.SetMargins(QMarginsF(0.5, 0.5, 0.5, 0.5));
    }

    // The words of the first page of the view printed on paper of size.
    std::vector<CWordBox> PrintFirstPage(QPageSize::PageSizeId size)
    {
        const QString pdf = m_dir.filePath(QStringLiteral("view.pdf"));
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        printer.setPageSize(QPageSize(size));
        m_view.Print(&printer);
        return FirstPageWords(pdf);
    }

    QTemporaryDir m_dir;
    CRichEditView m_view;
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
