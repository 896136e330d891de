#include "conversation/convlog.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

using PalaverTest::WaitFor;

namespace {

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines a log reports, from whichever thread.
class CReports
{
public:
    CConvLog::Report Sink()
    {
        return [this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    QStringList Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

// Every line once, in order, as UTF-8 with a line feed; the folder is made (private), the
// file created 0600, and a second log of the same window appends to it.
TEST(ConvLog, AppendsEachLineAsUtf8InAPrivateFile)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("logs/nested");
    const QDate day(2026, 12, 18);
    CReports reports;
    {
        CConvLog log(folder, reports.Sink(), [day] { return day; });
        log.Append(QStringLiteral("127.0.0.1      >こんにちは"));
        log.Append(QString());
        log.Append(QStringLiteral("two\r\nparagraphs"));
        log.Hand(QStringLiteral("server:10000"));
        log.Append(QStringLiteral("last 🎉"));
        log.Hand(QStringLiteral("server:10000"));
    }
    {
        CConvLog log(folder, reports.Sink(), [day] { return day; });
        log.Append(QStringLiteral("again"));
        log.Hand(QStringLiteral("server:10000"));
    }
    const QString path = folder + "/server_10000 2026-12-18.log";
    EXPECT_EQ(
        ReadAll(path),
        QStringLiteral("127.0.0.1      >こんにちは\n\ntwo\nparagraphs\nlast 🎉\nagain\n").toUtf8());
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(reports.Lines().isEmpty());
}

TEST(ConvLog, FileNameIsSafe)
{
    const QDate day(2026, 1, 2);
    const struct
    {
        QString title;
        QString name;
    } cases[] = {
        {"server:10000", "server_10000 2026-01-02.log"},
        {"../../etc/passwd", "_._.._etc_passwd 2026-01-02.log"},
        {".hidden", "_hidden 2026-01-02.log"},
        {QString("a\tb\nc") + QChar(0) + "d" + QChar(0x202E) + "e", "a_b_c_d_e 2026-01-02.log"},
        {"C:\\x*?\"<>|", "C__x______ 2026-01-02.log"},
        {"  ", "palaver 2026-01-02.log"},
        {"日本語:8080", "日本語_8080 2026-01-02.log"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CConvLog::FileName(c.title, day), c.name) << c.title.toStdString();
    // A long title is cut within its bytes, between whole characters.
    const QString name = CConvLog::FileName(QString(200, QChar(0x3042)), day);
    EXPECT_LE(name.toUtf8().size(), CConvLog::kMaxTitleBytes + 16);
    EXPECT_TRUE(name.startsWith(QString(40, QChar(0x3042)) + " 2026"));
    const QString emoji = CConvLog::FileName(
        QString::fromUtf8("x") + QString(100, QChar(0)).replace(QChar(0), QStringLiteral("🎉")),
        day);
    EXPECT_FALSE(emoji.toUtf8().contains("\xEF\xBF\xBD")) << "a cut surrogate pair";
}

// The clock moves to the next day between two hand-overs: a new file from then on.
TEST(ConvLog, ANewDayStartsANewFile)
{
    QTemporaryDir dir;
    std::atomic<int> dayOfMonth{18};
    {
        CConvLog log(dir.path(), {}, [&] { return QDate(2026, 12, dayOfMonth.load()); });
        log.Append("before midnight");
        log.Hand("chat");
        dayOfMonth = 19;
        log.Append("after midnight");
        log.Hand("chat");
    }
    EXPECT_EQ(ReadAll(dir.filePath("chat 2026-12-18.log")), "before midnight\n");
    EXPECT_EQ(ReadAll(dir.filePath("chat 2026-12-19.log")), "after midnight\n");
}

// A folder that cannot be made, or a log name taken by something that is no file: one report
// naming the place and the reason, however many lines follow; nothing hangs.
TEST(ConvLog, AnUnwritableLogIsReportedOnce)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo 2026-12-18.log")).constData(), 0600),
              0);
    const QDate day(2026, 12, 18);
    const struct
    {
        QString folder;
        QString title;
        QString named;
    } cases[] = {
        {dir.filePath("file/logs"), "chat", dir.filePath("file/logs")},
        {dir.path(), "fifo", dir.filePath("fifo 2026-12-18.log")},
    };
    for (const auto &c : cases) {
        CReports reports;
        {
            CConvLog log(c.folder, reports.Sink(), [day] { return day; });
            for (int i = 0; i < 3; ++i) {
                log.Append(QStringLiteral("line %1").arg(i));
                log.Hand(c.title);
                ASSERT_TRUE(WaitFor([&] { return !reports.Lines().isEmpty(); }));
            }
        }
        ASSERT_EQ(reports.Lines().size(), 1) << c.named.toStdString();
        EXPECT_TRUE(reports.Lines().front().startsWith("会話のログ"))
            << reports.Lines().front().toStdString();
        EXPECT_TRUE(reports.Lines().front().contains(c.named))
            << reports.Lines().front().toStdString();
    }
}

// The log's name is predictable in a folder others may write to. A link planted under it is
// not followed (its target stays as it was, a missing one is not made), a file with a second
// name is not appended to; the window is told once and logs no more. A file of the user's
// own under the name is appended to.
TEST(ConvLog, OpensOnlyAFileOfItsOwnUnderTheName)
{
    QTemporaryDir dir;
    const QDate day(2026, 12, 18);
    const QString target = dir.filePath("target");
    const auto plant = [&](const char *title, const char *how) {
        const QByteArray name = QFile::encodeName(
            dir.filePath(QString::fromLatin1(title) + QStringLiteral(" 2026-12-18.log")));
        const QByteArray to = QFile::encodeName(target);
        if (std::strcmp(how, "symlink") == 0)
            return ::symlink(to.constData(), name.constData()) == 0;
        if (std::strcmp(how, "dangling") == 0)
            return ::symlink(QFile::encodeName(dir.filePath("missing")).constData(),
                             name.constData()) == 0;
        if (std::strcmp(how, "hardlink") == 0)
            return ::link(to.constData(), name.constData()) == 0;
        QFile own(QFile::decodeName(name));
        return own.open(QIODevice::WriteOnly) && own.write("earlier\n") == 8;
    };
    const struct
    {
        const char *title;
        const char *how;
        const char *reason; // null: appended to
    } cases[] = {
        {"link", "symlink", "シンボリック リンクはたどりません。"},
        {"dangling", "dangling", "シンボリック リンクはたどりません。"},
        {"second", "hardlink", "ハード リンク"},
        {"own", "file", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write("the user's file\n"), 16);
        }
        ASSERT_TRUE(plant(c.title, c.how));
        CReports reports;
        {
            CConvLog log(dir.path(), reports.Sink(), [day] { return day; });
            for (int i = 0; i < 3; ++i) {
                log.Append(QStringLiteral("peer line %1").arg(i));
                log.Hand(QString::fromLatin1(c.title));
            }
        }
        EXPECT_EQ(ReadAll(target), "the user's file\n");
        EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
        const QString path = dir.filePath(QString::fromLatin1(c.title) + " 2026-12-18.log");
        if (c.reason) {
            ASSERT_EQ(reports.Lines().size(), 1);
            const QString line = reports.Lines().front();
            EXPECT_TRUE(line.startsWith("会話のログ「" + path + "」を開けません。"))
                << line.toStdString();
            EXPECT_TRUE(line.contains(QString::fromUtf8(c.reason))) << line.toStdString();
            EXPECT_TRUE(line.endsWith("これ以上記録しません。")) << line.toStdString();
        } else {
            EXPECT_TRUE(reports.Lines().isEmpty());
            EXPECT_EQ(ReadAll(path), "earlier\npeer line 0\npeer line 1\npeer line 2\n");
        }
    }
}
