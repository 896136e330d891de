#include "conversation/palaverdoc.h"

#include "conversation/palaverview.h"
#include "framework/doctemplate.h"
#include "res/settings.h"
#include "shell/childframe.h"
#include "shell/cntritem.h"
#include "tests/support/frames.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>

#include <thread>

#include <sys/stat.h>

using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// A chat document without a network side: lines come from the test.
class CTestDoc : public CPalaverDoc
{
public:
    bool OnNewDocument() override { return CPalaverDoc::OnNewDocument(); }
};

class PalaverDocTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_template->SetContainerInfo<CPalaverCntrItem>();
        m_doc = static_cast<CTestDoc *>(m_template->OpenDocumentFile());
        ASSERT_NE(m_doc, nullptr);
        m_view = m_doc->GetView();
        ASSERT_NE(m_view, nullptr);
        for (QWidget *w = m_view; w && !m_frame; w = w->parentWidget())
            m_frame = qobject_cast<CChildFrame *>(w);
        ASSERT_NE(m_frame, nullptr);
    }

    void TearDown() override { PalaverTest::DeleteChildFrames(); }

    QString Text() const { return m_view->toPlainText(); }

    std::unique_ptr<CDocTemplate> m_template =
        CDocTemplate::Make<CTestDoc, CChildFrame, CPalaverView>(128);
    CTestDoc *m_doc = nullptr;
    CPalaverView *m_view = nullptr;
    CChildFrame *m_frame = nullptr;
};

} // namespace

// Lines posted from another thread before the loop runs arrive in one batch,
// in order, each on its own line; the first line leaves the control's first
// line empty.
TEST_F(PalaverDocTest, LinesFromAnotherThreadAppearInOrder)
{
    std::thread worker([this] {
        m_doc->Post("first");
        m_doc->Post("second");
        m_doc->Post("with\r\nbreak");
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith("break"); }));
    EXPECT_EQ(Text(), "\nfirst\nsecond\nwith\nbreak");
    EXPECT_FALSE(m_doc->IsModified());
}

// A carriage return in a line breaks it, alone or before a line feed, in whichever insertion
// the line comes; a line too long for one insertion shows one break for a return and the line
// feed after it where the insertions meet, as anywhere else.
TEST_F(PalaverDocTest, CarriageReturnsBreakLinesAsTheViewShowsThem)
{
    for (const char *line : {"a\r", "b", "c\r\r\nd", "\re", "f\r\n", "\n", "", "\r\n\r"})
        m_doc->Post(QString::fromLatin1(line));
    ASSERT_TRUE(PumpUntil([&] { return m_doc->LinesShown() == 8; }));
    EXPECT_EQ(Text(), "\na\n\nb\nc\n\nd\n\ne\nf\n\n\n\n\n\n\n");

    m_view->clear();
    QString longLine =
        QString(QStringLiteral("ab ")).repeated(CPalaverDoc::kCharsPerInsert / 3 + 1);
    longLine.truncate(CPalaverDoc::kCharsPerInsert - 1);
    const QString rest = QStringLiteral("tail\rend");
    m_doc->Post(longLine + QStringLiteral("\r\n") + rest);
    m_doc->Post(QStringLiteral("next"));
    ASSERT_TRUE(PumpUntil([&] { return m_doc->LinesShown() == 10; }));
    EXPECT_EQ(Text(), "\n" + longLine + "\ntail\nend\nnext");
}

TEST_F(PalaverDocTest, NextLineReplacesTheSelection)
{
    m_doc->Post("alpha beta");
    ASSERT_TRUE(PumpUntil([&] { return Text().contains("beta"); }));
    QTextCursor cursor = m_view->textCursor();
    cursor.setPosition(1); // after the leading line break
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    m_view->setTextCursor(cursor);
    m_doc->Post("gamma");
    ASSERT_TRUE(PumpUntil([&] { return Text().contains("gamma"); }));
    EXPECT_EQ(Text(), "\n\ngamma beta");
    EXPECT_EQ(m_view->textCursor().position(), 7); // the caret ends after the insertion
}

// Lines still queued when the window closes are never shown and touch nothing.
TEST_F(PalaverDocTest, LinesQueuedAtCloseAreDropped)
{
    QPointer<CPalaverView> view = m_view;
    m_doc->Post("late");
    delete m_frame; // view, then document and its poster
    EXPECT_TRUE(view.isNull());
    PumpFor(50ms);
}

TEST_F(PalaverDocTest, DeliveryWithoutViewDropsLines)
{
    m_doc->RemoveView(m_view);
    m_doc->Post("nowhere");
    PumpFor(50ms);
    EXPECT_EQ(Text(), "");
    m_doc->AddView(m_view);
}

TEST_F(PalaverDocTest, PastedPictureBecomesAnItemOfTheDocument)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    auto *mime = new QMimeData;
    mime->setImageData(image);
    QApplication::clipboard()->setMimeData(mime);
    m_view->paste();
    ASSERT_EQ(m_doc->Items().size(), 1u);
    auto *item = dynamic_cast<CPalaverCntrItem *>(m_doc->Items().front().get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetDocument(), m_doc);
    EXPECT_EQ(item->GetImage().size(), QSize(8, 8));
    EXPECT_TRUE(m_view->document()->toHtml().contains(item->GetName()));
    // The picture takes its room in the line that holds it.
    QImage big(40, 60, QImage::Format_RGB32);
    big.fill(Qt::blue);
    mime = new QMimeData;
    mime->setImageData(big);
    QApplication::clipboard()->setMimeData(mime);
    m_view->paste();
    const QTextBlock block = m_view->textCursor().block();
    EXPECT_GE(m_view->document()->documentLayout()->blockBoundingRect(block).height(), 60.0);
}

// A run without a place to wrap fills every line to the window's edge, and the view holds it
// as it came. What precedes the run on its line (an arrival stamp, the address column, words)
// stays on that line and the run goes on after it; words after the run wrap as words do.
TEST_F(PalaverDocTest, ALongRunWrapsAtTheWindowsEdge)
{
    constexpr qsizetype run = CRichEditView::kLongestRun;
    const QString x(run * 5 + 10, QLatin1Char('x'));
    // Letters outside the first plane: a line never ends between the halves of one.
    QString letters;
    for (int i = 0; i < 1600; ++i)
        letters += QString::fromUcs4(U"\U0001D400");
    const struct
    {
        QString before; // what precedes the run on its first line
        QString text;
    } rows[] = {
        {{}, x},
        {{}, letters},
        {QStringLiteral("12:34:56 "), QStringLiteral("12:34:56 ") + x},
        {QStringLiteral("127.0.0.1      >"), QStringLiteral("127.0.0.1      >") + x},
        {QStringLiteral("a few words "),
         QStringLiteral("a few words ") + x + QStringLiteral(" and words after it")},
    };
    m_frame->resize(800, 400);
    m_frame->show();
    QString all;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text.left(20).toStdString());
        m_doc->Post(row.text);
        all += QLatin1Char('\n') + row.text;
        ASSERT_TRUE(PumpUntil([&] { return Text().endsWith(row.text); }));
        const QTextBlock block = m_view->document()->lastBlock();
        ASSERT_EQ(block.text(), row.text) << "the view holds the text as it came";
        m_view->document()->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        ASSERT_GT(layout->lineCount(), 4);
        EXPECT_TRUE(row.text.left(layout->lineAt(0).textLength()).startsWith(row.before));
        EXPECT_GT(layout->lineAt(0).textLength(), row.before.size() + 10);
        // The run's lines but its last are full: none ends short of the edge.
        const qreal edge = m_view->viewport()->width() - 2 * m_view->document()->documentMargin();
        const int full = layout->lineAt(1).textLength();
        for (int i = 0; i < layout->lineCount() - 2; ++i) {
            const QTextLine line = layout->lineAt(i);
            if (i > 0) {
                EXPECT_EQ(line.textLength(), full) << i;
            }
            EXPECT_GT(line.naturalTextWidth(), edge * 0.95) << i;
            EXPECT_FALSE(row.text.at(line.textStart()).isLowSurrogate()) << i;
        }
    }
    m_view->selectAll();
    m_view->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), all);
}

// The address column ends at the same place in lines of every script: the view's font draws
// Latin and Japanese with one set of metrics.
TEST_F(PalaverDocTest, TheAddressColumnLinesUpWhateverTheScript)
{
    if (!QFontDatabase::hasFamily(QStringLiteral("Noto Sans Mono CJK JP")))
        GTEST_SKIP() << "fonts-noto-cjk is not installed";
    EXPECT_EQ(m_view->font().family(), QStringLiteral("Noto Sans Mono CJK JP"));
    const QStringList lines = {
        QStringLiteral("127.0.0.1      >hello"),
        QStringLiteral("127.0.0.1      >\u3053\u3093\u306b\u3061\u306f"),
        QStringLiteral("10.0.0.12      >\u65e5\u672c\u8a9e and Latin"),
        QStringLiteral("::1            >plain"),
    };
    for (const QString &line : lines)
        m_doc->Post(line);
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith(lines.back()); }));
    m_frame->resize(800, 400);
    m_frame->show();
    QList<int> marks;
    for (QTextBlock block = m_view->document()->firstBlock().next(); block.isValid();
         block = block.next()) {
        QTextCursor at(block);
        at.setPosition(block.position() + int(block.text().indexOf(QLatin1Char('>'))));
        marks.append(m_view->cursorRect(at).x());
    }
    ASSERT_EQ(marks.size(), lines.size());
    for (int x : marks)
        EXPECT_EQ(x, marks.front()) << marks.size();
    EXPECT_GT(marks.front(), 0);
}

// A long run reaches a saved conversation and the clipboard as it came, in its text and its
// HTML, without a place to wrap of the view's own.
TEST_F(PalaverDocTest, SavedAndCopiedLongRunsHoldNoZeroWidthSpaces)
{
    const QString run(3000, QLatin1Char('r'));
    const QString line = QStringLiteral("127.0.0.1      >") + run;
    m_doc->Post(line);
    ASSERT_TRUE(PumpUntil([&] { return m_view->document()->blockCount() == 2; }));
    ASSERT_EQ(Text(), QStringLiteral("\n") + line) << "the view holds the run as it came";

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.html"));
    ASSERT_TRUE(m_doc->OnSaveDocument(path));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(saved.readAll());
    EXPECT_FALSE(html.contains(QChar(0x200B)));
    EXPECT_FALSE(html.contains(QLatin1String("&#8203;"), Qt::CaseInsensitive));
    EXPECT_TRUE(html.contains(run));

    m_view->selectAll();
    m_view->copy();
    const QMimeData *copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->text(), QStringLiteral("\n") + line);
    EXPECT_FALSE(copied->html().contains(QChar(0x200B)));
    EXPECT_TRUE(copied->html().contains(run));
}

namespace {

// The lines a view shows after its empty first line.
QStringList Shown(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    lines.removeFirst();
    return lines;
}

} // namespace

// A line too long for one insertion is still one line: one paragraph in the view, laid out
// and shown once it is whole, one line on the clipboard and in a saved conversation. A
// carriage return and line feed where the line is cut into pieces are one break. Only a line
// longer than a paragraph may hold goes on in paragraphs of their own.
TEST_F(PalaverDocTest, ALineLongerThanAnInsertionStaysOneLine)
{
    constexpr qsizetype most = CPalaverDoc::kCharsPerInsert;
    const QString address = QStringLiteral("127.0.0.1      >");
    const QString words = (address + QStringLiteral("some words ").repeated(7000)).left(70016);
    const QString run = address + QString(most * 3 + 17, QLatin1Char('x'));
    const QString broken = QString(most - 1, QLatin1Char('a')) + QStringLiteral("\r\nbbb");
    const struct
    {
        QString line;
        QStringList shown;
    } rows[] = {
        {words, {words}},
        {run, {run}},
        {broken, {QString(most - 1, QLatin1Char('a')), QStringLiteral("bbb")}},
        {QString(CPalaverDoc::kCharsPerParagraph + 100, QLatin1Char('y')),
         {QString(CPalaverDoc::kCharsPerParagraph, QLatin1Char('y')), QString(100, 'y')}},
    };
    m_frame->resize(800, 400);
    m_frame->show();
    QStringList all;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line.left(20).toStdString());
        const std::uint64_t before = m_doc->LinesShown();
        m_doc->Backlog().Admit(1, CLineBacklog::Size(std::size_t(row.line.size())));
        m_doc->Post(row.line);
        all += row.shown;
        // Counted as shown with its first piece.
        ASSERT_TRUE(PumpUntil([&] {
            return m_doc->LinesShown() == before + 1 && m_doc->Backlog().Waiting() == 0 &&
                   Shown(Text()) == all;
        })) << Shown(Text()).size()
            << " paragraphs";
        const QTextDocument *doc = m_view->document();
        const QTextBlock first = doc->findBlockByNumber(doc->blockCount() - int(row.shown.size()));
        EXPECT_TRUE(PumpUntil([&] { return first.layout()->lineCount() > 1; }))
            << "the whole paragraph is laid out and shown";
    }

    m_view->selectAll();
    m_view->copy();
    EXPECT_TRUE(QApplication::clipboard()->text() == QLatin1Char('\n') + all.join('\n'));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.html"));
    ASSERT_TRUE(m_doc->OnSaveDocument(path));
    auto *reopened = static_cast<CTestDoc *>(m_template->OpenDocumentFile(path));
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(Shown(reopened->GetView()->toPlainText()) == all);
}

TEST_F(PalaverDocTest, ViewHasTheEditMenu)
{
    std::unique_ptr<QMenu> menu(m_view->CreateEditMenu(nullptr));
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QString("-") : action->text());
    EXPECT_EQ(texts,
              (QStringList{"切り取り(&T)", "コピー(&C)", "貼り付け(&P)", "-", "すべて選択(&L)"}));
}

TEST_F(PalaverDocTest, UserCanTypeIntoTheConversation)
{
    m_view->insertPlainText("typed");
    EXPECT_TRUE(m_doc->IsModified());
    m_doc->Post("incoming");
    ASSERT_TRUE(PumpUntil([&] { return Text().contains("incoming"); }));
    EXPECT_EQ(Text(), "typed\nincoming");
}

// A flood is inserted a bounded number of lines per turn of the event loop; the rest waits,
// in order, ahead of lines delivered later; lines that find no view on their turn are dropped.
TEST_F(PalaverDocTest, AFloodIsInsertedInBoundedTurnsWithoutLosingOrder)
{
    // One insertion per turn, so that what one turn does is known.
    CPalaverDoc::SetTurnBudget(0ms);
    const std::unique_ptr<void, void (*)(void *)> restore(
        this, [](void *) { CPalaverDoc::SetTurnBudget(8ms); });
    const int count = int(CPalaverDoc::kLinesPerInsert) * 3 + 7;
    std::thread worker([&] {
        for (int i = 0; i < count; ++i)
            m_doc->Post(QString::number(i));
    });
    worker.join();
    // One pass over the posted events: the wake-up delivers every line, one turn inserts.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Shown(Text()).size(), qsizetype(CPalaverDoc::kLinesPerInsert));
    m_doc->Post(QStringLiteral("late"));
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith(QLatin1String("\nlate")); }));
    const QStringList shown = Shown(Text());
    ASSERT_EQ(shown.size(), count + 1);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(shown[i], QString::number(i));

    // The view goes away with lines still waiting: they are dropped, later ones are shown.
    for (int i = 0; i < count; ++i)
        m_doc->Post(QStringLiteral("gone"));
    QCoreApplication::sendPostedEvents();
    m_doc->RemoveView(m_view);
    PumpFor(50ms);
    m_doc->AddView(m_view);
    m_doc->Post(QStringLiteral("back"));
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith(QLatin1String("\nback")); }));
    EXPECT_EQ(Shown(Text()).count(QStringLiteral("gone")), qsizetype(CPalaverDoc::kLinesPerInsert));

    // Long lines: one insertion carries as many as fit in its characters, and at least one;
    // a line longer than that is inserted a piece at a time, into one paragraph.
    constexpr qsizetype most = CPalaverDoc::kCharsPerInsert;
    const QString longLine(most * 2 / 3, QLatin1Char('w'));
    const QString hugeLine = QString(most, QLatin1Char('h')) + QString(most, QLatin1Char('H'));
    for (const QString &line : {longLine, hugeLine, longLine})
        m_doc->Post(line);
    m_view->clear();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Shown(Text()), QStringList{longLine});
    // The next turn comes with the next pass of the event loop.
    QCoreApplication::processEvents();
    EXPECT_EQ(Shown(Text()), (QStringList{longLine, hugeLine.left(most)}));
    QCoreApplication::processEvents();
    EXPECT_EQ(Shown(Text()), (QStringList{longLine, hugeLine}));
    ASSERT_TRUE(PumpUntil([&] { return Shown(Text()).size() == 3; }));
    EXPECT_EQ(Shown(Text()).back(), longLine);

    // A line shown in pieces leaves the backlog whole: what stayed counted would keep its
    // peer paused for good once the window had been behind.
    const QString hugest(most * 5 / 2, QLatin1Char('z'));
    m_doc->Backlog().Admit(7, CLineBacklog::Size(std::size_t(hugest.size())));
    m_doc->Post(hugest);
    ASSERT_TRUE(PumpUntil([&] { return m_doc->Backlog().Waiting() == 0; }));
    EXPECT_EQ(Shown(Text()).size(), 4);
    EXPECT_TRUE(Shown(Text()).back() == hugest);
}

namespace {

// A chat window opened with settings of the test's own.
class ChatWindowSettingsTest : public PalaverDocTest
{
protected:
    void Open(int scrollback, const QString &logFolder = QString())
    {
        QSettings settings;
        settings.setValue(QLatin1String(Settings::kScrollbackLines), scrollback);
        if (!logFolder.isEmpty())
            settings.setValue(QLatin1String(Settings::kLogFolder), logFolder);
        PalaverDocTest::SetUp();
    }
    void SetUp() override {}
    void TearDown() override
    {
        PalaverDocTest::TearDown();
        QSettings settings;
        settings.remove(QLatin1String(Settings::kScrollbackLines));
        settings.remove(QLatin1String(Settings::kLogFolder));
        settings.remove(QLatin1String(Settings::kShowTimestamps));
    }

    QTemporaryDir m_dir;
};

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Past the bound the oldest paragraphs leave from the top (a line with a break is two), the
// newest stay whole, and saving saves what the view holds; a conversation opened from a
// file is not cut.
TEST_F(ChatWindowSettingsTest, TheBoundDropsTheOldestParagraphs)
{
    Open(10);
    for (int i = 0; i < 25; ++i)
        m_doc->Post(QStringLiteral("L%1").arg(i, 2, 10, QLatin1Char('0')));
    m_doc->Post(QStringLiteral("M1\r\nM2"));
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith("M2") && m_view->blockCount() == 10; }));
    PumpFor(20ms);
    EXPECT_EQ(m_doc->ScrollbackLines(), 10);
    EXPECT_EQ(Text(), "L17\nL18\nL19\nL20\nL21\nL22\nL23\nL24\nM1\nM2");
    EXPECT_EQ(m_doc->LinesShown(), 26u);
    EXPECT_FALSE(m_doc->IsModified());

    const QString saved = m_dir.filePath("saved.html");
    ASSERT_TRUE(m_doc->OnSaveDocument(saved));
    const QByteArray html = ReadAll(saved);
    EXPECT_TRUE(html.contains("L17") && html.contains("M2"));
    EXPECT_FALSE(html.contains("L16"));

    QFile text(m_dir.filePath("long.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    for (int i = 0; i < 30; ++i)
        text.write(QByteArray("row ") + QByteArray::number(i) + '\n');
    text.close();
    auto *opened = static_cast<CTestDoc *>(m_template->OpenDocumentFile(text.fileName()));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->ScrollbackLines(), 0);
    EXPECT_GE(opened->GetView()->blockCount(), 30);
}

// Long lines fill memory long before the bound in lines: the view also keeps a bounded number
// of characters, the oldest paragraphs leaving whole.
TEST_F(ChatWindowSettingsTest, TheBoundInCharactersDropsTheOldestParagraphsToo)
{
    CPalaverDoc::SetScrollbackCharacters(100);
    Open(1000);
    for (int i = 0; i < 30; ++i)
        m_doc->Post(QStringLiteral("L%1").arg(i, 2, 10, QLatin1Char('0')) + QString(17, 'x'));
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith("L29" + QString(17, 'x')); }));
    ASSERT_TRUE(PumpUntil([&] { return m_view->document()->characterCount() <= 101; }));
    CPalaverDoc::SetScrollbackCharacters(CPalaverDoc::kScrollbackCharacters);
    const QStringList kept = Text().split('\n');
    EXPECT_GE(kept.size(), 4);
    for (const QString &line : kept)
        EXPECT_EQ(line.size(), 20) << line.toStdString();
}

// Every shown line goes to the log once, whole and in order, as UTF-8 with line feeds, in
// a file of 0600 named after the window's title; lines the bound drops stay in the log.
TEST_F(ChatWindowSettingsTest, EveryShownLineGoesToTheLogOnce)
{
    const QString folder = m_dir.filePath("logs");
    Open(3, folder);
    m_doc->SetTitle(QStringLiteral("server:1/2"));
    const QString huge = QString(CPalaverDoc::kCharsPerInsert * 2 + 5, QLatin1Char('h'));
    const QStringList lines{QStringLiteral("127.0.0.1      >Accept"),
                            QStringLiteral("日本語の行"),
                            huge,
                            QStringLiteral("a\r\nb"),
                            QString(),
                            QStringLiteral("last")};
    std::thread worker([&] {
        for (const QString &line : lines)
            m_doc->Post(line);
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith("\nlast"); }));
    EXPECT_EQ(m_doc->LinesShown(), std::uint64_t(lines.size()));
    PalaverTest::DeleteChildFrames(); // the log writes the rest as the window goes

    const QStringList logs = QDir(folder).entryList({"*.log"}, QDir::Files, QDir::Name);
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_TRUE(logs.front().startsWith("server_1_2 ")) << logs.front().toStdString();
    QByteArray written;
    for (const QString &name : logs) {
        written += ReadAll(QDir(folder).filePath(name));
        struct stat info
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(QDir(folder).filePath(name)).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    const QString expected = QStringLiteral("127.0.0.1      >Accept\n日本語の行\n") + huge +
                             QStringLiteral("\na\nb\n\nlast\n");
    EXPECT_TRUE(written == expected.toUtf8()) << written.left(200).toStdString();
}

// With ShowTimestamps, every line starts with the local time it arrived at, once, in the view
// and the log alike (a long line inserted in pieces too); the window keeps the setting it
// read when its chat started, and its backlog counts off what the lines' posters counted.
// Without, the lines are as they came.
TEST_F(ChatWindowSettingsTest, TimestampsStartEveryLineInTheViewAndTheLog)
{
    const QString huge(CPalaverDoc::kCharsPerInsert + 5, QLatin1Char('h'));
    const QStringList lines{QStringLiteral("127.0.0.1      >Accept"), QStringLiteral("日本語の行"),
                            huge, QString(), QStringLiteral("last")};
    const QString key = QLatin1String(Settings::kShowTimestamps);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        QSettings().setValue(key, on);
        const QString folder = m_dir.filePath(on ? "on" : "off");
        Open(0, folder);
        m_doc->SetTitle(QStringLiteral("server:10000"));
        CLineBacklog &backlog = m_doc->Backlog();
        const QTime before = QTime::currentTime();
        for (const QString &line : lines) {
            backlog.Admit(1, CLineBacklog::Size(std::size_t(line.size())));
            m_doc->Post(line);
        }
        // A line still on its way: the lines shown count off none of it.
        const std::size_t onTheWay = CLineBacklog::Size(7);
        backlog.Admit(2, onTheWay);
        ASSERT_TRUE(PumpUntil([&] { return m_doc->LinesShown() == std::uint64_t(lines.size()); }));
        EXPECT_EQ(backlog.Waiting(), onTheWay);
        EXPECT_EQ(m_doc->ShowsTimestamps(), on);

        QSettings().setValue(key, !on);
        m_doc->Post(QStringLiteral("later"));
        ASSERT_TRUE(
            PumpUntil([&] { return m_doc->LinesShown() == std::uint64_t(lines.size() + 1); }));
        const QTime after = QTime::currentTime();
        const QStringList shown = Shown(Text());
        PalaverTest::DeleteChildFrames(); // the log writes the rest as the window goes

        QByteArray written;
        for (const QString &name : QDir(folder).entryList({"*.log"}, QDir::Files, QDir::Name))
            written += ReadAll(QDir(folder).filePath(name));
        QStringList logged = QString::fromUtf8(written).split(QLatin1Char('\n'));
        ASSERT_EQ(logged.takeLast(), QString());
        QStringList expected = lines;
        expected.append(QStringLiteral("later"));
        ASSERT_EQ(logged.size(), expected.size());
        QStringList view;
        for (qsizetype i = 0; i < logged.size(); ++i) {
            const QString &line = logged[i];
            if (on) {
                // ^\d\d:\d\d:\d\d <line>$, the line compared apart: PCRE takes no literal
                // of a long line's length.
                static const QRegularExpression stamp("^(\\d\\d:\\d\\d:\\d\\d) ");
                const QRegularExpressionMatch match = stamp.match(line);
                ASSERT_TRUE(match.hasMatch()) << line.left(40).toStdString();
                EXPECT_TRUE(line.mid(match.capturedLength()) == expected[i])
                    << line.left(40).toStdString();
                const QTime at = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
                if (before <= after) { // not across midnight
                    EXPECT_GE(at, QTime(before.hour(), before.minute(), before.second()));
                    EXPECT_LE(at, after);
                }
            } else {
                EXPECT_EQ(line, expected[i]);
            }
            // The view shows what the log keeps, a long line as one paragraph.
            view.append(line);
        }
        EXPECT_TRUE(shown == view) << shown.size() << " paragraphs, " << view.size() << " expected";
    }
}

// A log that cannot be written is one line in the window, and the window goes on.
TEST_F(ChatWindowSettingsTest, AnUnwritableLogIsOneLineInTheWindow)
{
    QFile blocker(m_dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Open(100, blocker.fileName() + "/logs");
    m_doc->Post(QStringLiteral("one"));
    ASSERT_TRUE(PumpUntil([&] { return Text().contains("会話のログ"); }));
    for (const char *line : {"two", "three"})
        m_doc->Post(QString::fromLatin1(line));
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith("\nthree"); }));
    PumpFor(50ms);
    const QStringList shown = Shown(Text());
    EXPECT_EQ(shown.filter("会話のログ").size(), 1);
    EXPECT_TRUE(shown.filter("会話のログ").front().contains(blocker.fileName()))
        << Text().toStdString();
    EXPECT_EQ(shown.filter(QRegularExpression("^(one|two|three)$")).size(), 3);
}

namespace {

// Counts the paints of a widget.
class CPaintCounter : public QObject
{
public:
    explicit CPaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int m_paints = 0;

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++m_paints;
        return false;
    }
};

} // namespace

// Lines that come faster than a screen shows them are painted at most once a frame, and
// once they stop, the view paints what it holds.
TEST_F(PalaverDocTest, AFloodIsPaintedOnceAFrameAndItsLastLinesShow)
{
    m_frame->resize(600, 400);
    m_frame->show();
    ASSERT_TRUE(PumpUntil([&] { return m_view->viewport()->isVisible(); }));
    PumpFor(50ms);
    CPaintCounter counter(m_view->viewport());
    QElapsedTimer clock;
    clock.start();
    int line = 0;
    for (int turn = 0; turn < 60; ++turn) {
        for (int i = 0; i < 20; ++i)
            m_doc->Post(QStringLiteral("line %1").arg(line++));
        PumpFor(2ms);
    }
    const qint64 floodMs = clock.elapsed();
    EXPECT_LE(counter.m_paints, floodMs / 16 + 5) << floodMs << " ms";

    const QString last = QStringLiteral("line %1").arg(line - 1);
    ASSERT_TRUE(PumpUntil([&] { return Text().endsWith(last); }));
    const int before = counter.m_paints;
    ASSERT_TRUE(PumpUntil(
        [&] { return m_view->viewport()->updatesEnabled() && counter.m_paints > before; }, 1000ms))
        << "the view paints its last lines";
}
