#include "framework/convfile.h"

#include "framework/richedit.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <QTextFrame>
#include <QTextImageFormat>
#include <QTextTable>
#include <QUrl>
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// A rich-edit document as the chat windows have it: pictures become container items.
class CTestDoc : public CRichEditDoc
{
public:
    std::function<QString(const QImage &)> ImageAdder()
    {
        return [this](const QImage &image) { return AddItem(CreateClientItem(image))->GetName(); };
    }
};

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray Encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Every pixel different, some of them translucent.
QImage TestPicture()
{
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 36, y * 60, 255 - x * y * 7, x == 3 ? 128 : 255));
    return image;
}

struct CImageChar
{
    QString name;
    QTextImageFormat format;
};

std::vector<CImageChar> ImageChars(const QTextDocument &doc)
{
    std::vector<CImageChar> images;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                for (int i = 0; i < it.fragment().length(); ++i)
                    images.push_back({it.fragment().charFormat().toImageFormat().name(),
                                      it.fragment().charFormat().toImageFormat()});
    return images;
}

bool HasOutsideReferences(const QTextDocument &doc)
{
    const auto outside = [](const QTextFormat &format) {
        return format.hasProperty(QTextFormat::BackgroundImageUrl) ||
               format.hasProperty(QTextFormat::AnchorHref) || format.toCharFormat().isAnchor();
    };
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (outside(block.blockFormat()) || outside(block.charFormat()))
            return true;
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (outside(it.fragment().charFormat()))
                return true;
    }
    return false;
}

// Lays out and paints the whole document, which makes it fetch whatever its pictures name.
void Render(QTextDocument &doc)
{
    doc.setTextWidth(400);
    QImage canvas(400, 400, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    doc.drawContents(&painter);
}

class ConvFileTest : public ::testing::Test
{
protected:
    QString Path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

TEST_F(ConvFileTest, RoundTripKeepsTextLineBreaksAndPictures)
{
    // The document as a chat view builds it: an empty first line, then one paragraph per line.
    QTextDocument doc;
    QTextCursor cursor(&doc);
    cursor.insertText(
        QStringLiteral("\nこんにちは、世界 <b>&amp;</b>\nsecond\u2028same paragraph\n"));
    const QImage picture = TestPicture();
    doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("palaver-item:1")), picture);
    QTextImageFormat image;
    image.setName(QStringLiteral("palaver-item:1"));
    image.setWidth(picture.width());
    image.setHeight(picture.height());
    cursor.insertImage(image);
    cursor.insertText(QStringLiteral(" after the picture\n  indented\tlast"));

    const QString path = Path(QStringLiteral("conversation.html"));
    WriteAll(path, "an older conversation");
    QString error;
    ASSERT_TRUE(SaveConversation(doc, path, &error)) << error.toStdString();

    const QByteArray written = ReadAll(path);
    EXPECT_TRUE(written.contains("<meta charset=\"utf-8\">"));
    EXPECT_TRUE(written.contains("data:image/png;base64,"));
    EXPECT_TRUE(written.contains(QStringLiteral("こんにちは").toUtf8()));
    EXPECT_FALSE(written.contains("palaver-item:")) << "a name that only this program knows";
    EXPECT_FALSE(written.contains("older"));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files),
              QStringList{QStringLiteral("conversation.html")});

    CTestDoc owner;
    QTextDocument loaded;
    loaded.setPlainText(QStringLiteral("replaced"));
    ASSERT_TRUE(LoadConversation(path, loaded, owner.ImageAdder(), &error)) << error.toStdString();
    EXPECT_EQ(loaded.toPlainText(), doc.toPlainText());
    EXPECT_FALSE(loaded.isModified());
    EXPECT_FALSE(loaded.isUndoAvailable());

    ASSERT_EQ(owner.Items().size(), 1u);
    const CRichEditCntrItem &item = *owner.Items().front();
    EXPECT_EQ(item.GetDocument(), &owner);
    EXPECT_EQ(item.GetImage().convertToFormat(QImage::Format_ARGB32), picture);
    const std::vector<CImageChar> images = ImageChars(loaded);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images.front().name, item.GetName());
    EXPECT_EQ(images.front().format.width(), picture.width());
    const QVariant resource = loaded.resource(QTextDocument::ImageResource, QUrl(item.GetName()));
    EXPECT_EQ(resource.value<QImage>().convertToFormat(QImage::Format_ARGB32), picture);
}

// A long run is saved and read back as it came, a zero-width space that came with it
// included.
TEST_F(ConvFileTest, LongRunsAreSavedAsTheyCame)
{
    const QString run = QStringLiteral("a ") + QString(3000, QLatin1Char('x')) + QChar(0x200B) +
                        QString(2000, QLatin1Char('y'));
    QTextDocument doc;
    QTextCursor(&doc).insertText(QStringLiteral("\n") + run);

    const QString path = Path(QStringLiteral("long.html"));
    QString error;
    ASSERT_TRUE(SaveConversation(doc, path, &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(path).count("\xe2\x80\x8b"), 1);
    CTestDoc owner;
    QTextDocument loaded;
    ASSERT_TRUE(LoadConversation(path, loaded, owner.ImageAdder(), &error)) << error.toStdString();
    EXPECT_EQ(loaded.toPlainText(), QStringLiteral("\n") + run);
}

TEST_F(ConvFileTest, PictureWithoutPixelsIsLeftOutOfTheFile)
{
    QTextDocument doc;
    QTextCursor cursor(&doc);
    cursor.insertText(QStringLiteral("a"));
    QTextImageFormat image;
    image.setName(QStringLiteral("palaver-item:9")); // no such resource
    cursor.insertImage(image);
    cursor.insertText(QStringLiteral("b"));

    const QString path = Path(QStringLiteral("c.html"));
    QString error;
    ASSERT_TRUE(SaveConversation(doc, path, &error)) << error.toStdString();
    EXPECT_FALSE(ReadAll(path).contains("<img"));

    QTextDocument loaded;
    ASSERT_TRUE(LoadConversation(
        path, loaded, [](const QImage &) { return QString(); }, &error));
    EXPECT_EQ(loaded.toPlainText(), QStringLiteral("ab"));
}

// A file names things outside itself; loading and showing it must touch none of them.
struct COutsideSource
{
    const char *name;
    const char *html;
};

class OutsideSourcesTest : public ::testing::TestWithParam<COutsideSource>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid() && m_secrets.isValid());
        WriteAll(m_secrets.filePath(QStringLiteral("picture.png")), Encode(TestPicture(), "PNG"));
        WriteAll(m_secrets.filePath(QStringLiteral("style.css")), "p { color: red; }");

        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(m_inotify, 0);
        ASSERT_GE(inotify_add_watch(m_inotify, QFile::encodeName(m_secrets.path()).constData(),
                                    IN_OPEN | IN_ACCESS),
                  0);

        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(m_listener, 8), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }

    void TearDown() override
    {
        if (m_inotify >= 0)
            close(m_inotify);
        if (m_listener >= 0)
            close(m_listener);
    }

    QString Expand(QString html) const
    {
        return html.replace(QLatin1String("%SECRETS%"), m_secrets.path())
            .replace(QLatin1String("%PORT%"), QString::number(m_port));
    }

    bool SecretsTouched() const
    {
        char buffer[4096];
        return read(m_inotify, buffer, sizeof buffer) > 0;
    }

    bool Fetched() const
    {
        pollfd listener{m_listener, POLLIN, 0};
        return poll(&listener, 1, 0) > 0;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_secrets;
    int m_inotify = -1;
    int m_listener = -1;
    int m_port = 0;
};

TEST_P(OutsideSourcesTest, LoadsTheTextAndNothingElse)
{
    const QString path = m_dir.filePath(QStringLiteral("hostile.html"));
    const QString html = Expand(
        QStringLiteral("<html><head>%1</head><body><p>before</p>%1<p>after</p></body></html>")
            .arg(QString::fromUtf8(GetParam().html)));
    WriteAll(path, html.toUtf8());

    int added = 0;
    QTextDocument doc;
    QString error;
    ASSERT_TRUE(LoadConversation(
        path, doc,
        [&added](const QImage &) { return QStringLiteral("palaver-item:%1").arg(++added); },
        &error))
        << error.toStdString();
    Render(doc);

    EXPECT_FALSE(SecretsTouched());
    EXPECT_FALSE(Fetched());
    EXPECT_EQ(added, 0);
    EXPECT_TRUE(ImageChars(doc).empty());
    EXPECT_FALSE(HasOutsideReferences(doc));
    const QString text = doc.toPlainText();
    EXPECT_TRUE(text.contains(QLatin1String("before")) && text.contains(QLatin1String("after")))
        << text.toStdString();
    if (html.contains(QLatin1String("<a "))) {
        EXPECT_TRUE(text.contains(QLatin1String("link text")));
    }

    // Saved again, the conversation names nothing outside itself either.
    const QString resaved = m_dir.filePath(QStringLiteral("resaved.html"));
    ASSERT_TRUE(SaveConversation(doc, resaved, &error)) << error.toStdString();
    const QByteArray bytes = ReadAll(resaved);
    EXPECT_FALSE(bytes.contains(QFile::encodeName(m_secrets.path())));
    EXPECT_FALSE(bytes.contains(QByteArray("127.0.0.1:") + QByteArray::number(m_port)));
    EXPECT_FALSE(SecretsTouched());
}

INSTANTIATE_TEST_SUITE_P(
    Sources,
    OutsideSourcesTest,
    ::testing::Values(
        COutsideSource{"ImageByPath", "<img src=\"%SECRETS%/picture.png\">"},
        COutsideSource{"ImageByFileUrl",
                       "<img src=\"file://%SECRETS%/picture.png\" width=\"7\" height=\"5\">"},
        COutsideSource{"ImageRelative", "<img src=\"picture.png\">"},
        COutsideSource{"ImageOverHttp", "<img src=\"http://127.0.0.1:%PORT%/picture.png\">"},
        COutsideSource{
            "StyleSheetLink",
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"%SECRETS%/style.css\" />"},
        COutsideSource{"StyleSheetImport", "<style>@import url(\"%SECRETS%/style.css\");</style>"},
        COutsideSource{"TableBackgrounds",
                       "<table background=\"%SECRETS%/picture.png\"><tr>"
                       "<td background=\"%SECRETS%/picture.png\">cell</td></tr></table>"},
        COutsideSource{"CssBackgroundFile",
                       "<p style=\"background-image: url(%SECRETS%/picture.png)\">styled</p>"},
        COutsideSource{
            "CssBackgroundHttp",
            "<div style=\"background-image: url('http://127.0.0.1:%PORT%/b.png')\">styled</div>"},
        COutsideSource{"Links", "<a href=\"http://127.0.0.1:%PORT%/\">link text</a> "
                                "<a name=\"here\" href=\"file://%SECRETS%/style.css\">x</a>"},
        COutsideSource{"SvgData", "<img src=\"data:image/svg+xml;base64,"
                                  "PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnLz4=\">"},
        COutsideSource{"BadBase64", "<img src=\"data:image/png;base64,not*base64!\">"},
        COutsideSource{"NotAPicture", "<img src=\"data:image/png;base64,aGVsbG8gd29ybGQ=\">"},
        COutsideSource{"NotBase64", "<img src=\"data:image/png,%89PNG\">"}),
    [](const ::testing::TestParamInfo<COutsideSource> &info) {
        return std::string(info.param.name);
    });

std::vector<QImage> LoadPictures(const QString &path, int *imageChars)
{
    std::vector<QImage> pictures;
    QTextDocument doc;
    QString error;
    EXPECT_TRUE(LoadConversation(
        path, doc,
        [&pictures](const QImage &image) {
            pictures.push_back(image);
            return QStringLiteral("palaver-item:%1").arg(pictures.size());
        },
        &error))
        << error.toStdString();
    *imageChars = int(ImageChars(doc).size());
    return pictures;
}

// A PNG whose header claims a size far beyond any sane picture, with no pixel data.
QByteArray GiantPngHeader()
{
    QByteArray chunk("IHDR");
    const auto be32 = [&chunk](quint32 value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk.append(char((value >> shift) & 0xff));
    };
    be32(100000);
    be32(100000);
    chunk.append("\x08\x06\x00\x00\x00", 5);
    quint32 crc = 0xffffffffu;
    for (char c : chunk) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.append("\x00\x00\x00\x0d", 4).append(chunk);
    chunk = {};
    be32(~crc);
    return png + chunk;
}

TEST_F(ConvFileTest, EmbeddedPicturesOfTheCommonFormatsLoad)
{
    const QImage picture = TestPicture();
    // Qt writes no GIF: one transparent pixel.
    const QByteArray gif =
        QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *type;
        QSize size; // empty: dropped
    } rows[] = {
        {"png", Encode(picture, "PNG"), "image/png", picture.size()},
        {"jpeg", Encode(picture, "JPEG"), "image/jpeg", picture.size()},
        {"gif", gif, "image/gif", QSize(1, 1)},
        {"mislabelled jpeg", Encode(picture, "JPEG"), "image/png", picture.size()},
        {"bmp", Encode(picture, "BMP"), "image/bmp", QSize()},
        {"bmp labelled png", Encode(picture, "BMP"), "image/png", QSize()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.bytes.isEmpty());
        const QString path = Path(QStringLiteral("pictures.html"));
        WriteAll(path, QByteArray("<p>x<img src=\"data:") + row.type + ";base64," +
                           row.bytes.toBase64() + "\">y</p>");
        int imageChars = 0;
        const std::vector<QImage> pictures = LoadPictures(path, &imageChars);
        const bool kept = !row.size.isEmpty();
        ASSERT_EQ(pictures.size(), kept ? 1u : 0u);
        EXPECT_EQ(imageChars, kept ? 1 : 0);
        if (kept) {
            EXPECT_EQ(pictures.front().size(), row.size);
        }
    }
}

TEST_F(ConvFileTest, BrokenOrOversizedPicturesAreDropped)
{
    const QByteArray png = Encode(TestPicture(), "PNG");
    const struct
    {
        const char *name;
        QByteArray bytes;
    } rows[] = {
        {"truncated", png.left(png.size() / 2)},
        {"corrupted", QByteArray(png).replace(40, 20, QByteArray(20, '\xff'))},
        {"giant header", GiantPngHeader()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QStringLiteral("broken.html"));
        WriteAll(path, "<p>x<img src=\"data:image/png;base64," + row.bytes.toBase64() + "\">y</p>");
        int imageChars = 0;
        EXPECT_TRUE(LoadPictures(path, &imageChars).empty());
        EXPECT_EQ(imageChars, 0);
    }
}

TEST_F(ConvFileTest, RepeatedPictureBecomesOneItem)
{
    const QByteArray img =
        "<img src=\"data:image/png;base64," + Encode(TestPicture(), "PNG").toBase64() + "\">";
    const QString path = Path(QStringLiteral("repeat.html"));
    WriteAll(path, "<p>" + img + "</p><p>" + img + img + "</p>");
    int imageChars = 0;
    EXPECT_EQ(LoadPictures(path, &imageChars).size(), 1u);
    EXPECT_EQ(imageChars, 3);
}

TEST_F(ConvFileTest, FilesOfOtherProgramsOpen)
{
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString text;
    } rows[] = {
        {"notes.txt", "一行目\r\n二行目\rthird\n", QStringLiteral("一行目\n二行目\nthird\n")},
        {"tags.txt", "<b>not bold</b> &amp;", QStringLiteral("<b>not bold</b> &amp;")},
        {"empty.txt", "", QString()},
        {"latin1.txt", "caf\xe9 ok", QStringLiteral("caf\ufffd ok")},
        {"utf16.txt",
         QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char *>(u"日本\nok"), 10),
         QStringLiteral("日本\nok")},
        {"page.html",
         "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>題</title></head>"
         "<body><h1>見出し</h1><p>本文 <b>太字</b></p><ul><li>one</li></ul></body></html>",
         QStringLiteral("見出し\n本文 太字\none")},
        {"sjis.htm",
         "<html><head><meta "
         "charset=\"Shift_JIS\"></head><body><p>\x93\xfa\x96\x7b\x8c\xea</p></body></html>",
         QStringLiteral("日本語")},
        {"no-suffix", "<html><body><p>sniffed</p></body></html>", QStringLiteral("sniffed")},
        {"plain-no-suffix", "just words", QStringLiteral("just words")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QString::fromLatin1(row.name));
        WriteAll(path, row.bytes);
        QTextDocument doc;
        QString error;
        ASSERT_TRUE(LoadConversation(
            path, doc, [](const QImage &) { return QString(); }, &error))
            << error.toStdString();
        EXPECT_EQ(doc.toPlainText(), row.text);
    }
}

TEST_F(ConvFileTest, UnreadableFilesFailWithAReasonAndLeaveTheDocument)
{
    const QString binary = Path(QStringLiteral("binary.html"));
    QByteArray garbage(4096, '\0');
    QRandomGenerator random(42);
    for (char &c : garbage)
        c = char(random.bounded(256));
    garbage[100] = '\0';
    WriteAll(binary, garbage);

    const QString large = Path(QStringLiteral("large.html"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kMaxConversationFileSize + 1)); // sparse: no disk used
    }

    const struct
    {
        const char *name;
        QString path;
    } rows[] = {
        {"binary", binary},
        {"too large", large},
        {"missing", Path(QStringLiteral("missing.html"))},
        {"directory", m_dir.path()},
        {"endless device", QStringLiteral("/dev/zero")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTextDocument doc;
        doc.setPlainText(QStringLiteral("kept"));
        QString error;
        int added = 0;
        EXPECT_FALSE(LoadConversation(
            row.path, doc,
            [&added](const QImage &) {
                ++added;
                return QString();
            },
            &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(doc.toPlainText(), QStringLiteral("kept"));
        EXPECT_EQ(added, 0);
    }
}

TEST_F(ConvFileTest, GarbageFailsCleanlyOrOpensAsText)
{
    QRandomGenerator random(7);
    const char *prefixes[] = {"", "<html><body><p>",
                              "<table><tr><td><img src=\"data:image/png;base64,iVBOR"};
    for (int round = 0; round < 60; ++round) {
        QByteArray bytes = prefixes[round % 3];
        const int size = int(random.bounded(1, 3000));
        for (int i = 0; i < size; ++i)
            bytes.append(char(round % 2 ? random.bounded(1, 256) : random.bounded(256)));
        const QString path =
            Path(round % 4 ? QStringLiteral("garbage.html") : QStringLiteral("garbage.txt"));
        WriteAll(path, bytes);
        QTextDocument doc;
        QString error;
        if (!LoadConversation(
                path, doc, [](const QImage &) { return QStringLiteral("palaver-item:1"); },
                &error)) {
            EXPECT_FALSE(error.isEmpty());
        }
        Render(doc);
    }
}

QByteArray Repeat(const QByteArray &piece, int count)
{
    QByteArray bytes;
    bytes.reserve(piece.size() * count);
    for (int i = 0; i < count; ++i)
        bytes += piece;
    return bytes;
}

// count levels of open, then "x", then count levels of close.
QByteArray Nested(const char *open, const char *close, int count)
{
    return "<html><body>" + Repeat(open, count) + "x" + Repeat(close, count) + "</body></html>";
}

// A file past the bound is refused before it is read, with the bound in the reason: a file a
// few times the bound would hold the window for long, answering nothing.
TEST_F(ConvFileTest, AFileTooLargeToShowSoonIsRefusedBeforeItIsRead)
{
    // A MiB past the bound.
    const QByteArray words = Repeat("word ", int((kMaxConversationFileSize + (1 << 20)) / 5));
    const struct
    {
        const char *name;
        QByteArray bytes;
        bool opens;
    } rows[] = {
        {"one line of words.txt", words, false},
        {"one paragraph.html", "<html><body><p>" + words + "</p></body></html>", false},
        {"at the bound.txt", words.left(std::min(kMaxConversationFileSize, qint64(words.size()))),
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QString::fromLatin1(row.name));
        WriteAll(path, row.bytes);
        QTextDocument doc;
        doc.setPlainText(QStringLiteral("kept"));
        QString error;
        EXPECT_EQ(LoadConversation(
                      path, doc, [](const QImage &) { return QString(); }, &error),
                  row.opens);
        if (row.opens)
            continue;
        EXPECT_EQ(doc.toPlainText(), QStringLiteral("kept"));
        EXPECT_TRUE(error.contains(QStringLiteral("大きすぎます。開けるのは %1 MB までです。")
                                       .arg(kMaxConversationFileSize >> 20)))
            << error.toStdString();
    }
}

// The text of doc's paragraphs, one after the other with nothing between them.
QString Joined(const QTextDocument &doc)
{
    QString text;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        text += block.text();
    return text;
}

// A line longer than a paragraph may be goes on in paragraphs of kConversationParagraphChars
// characters, the last one shorter, with the same characters in the same formats; a cut never
// parts a character from the second half of its surrogate pair or from its marks.
TEST_F(ConvFileTest, LongLinesGoOnInParagraphsOfTheirOwn)
{
    constexpr qsizetype kChars = kConversationParagraphChars;
    const QString run = QString(2 * kChars + 5, QLatin1Char('x'));
    // A surrogate pair, then a letter with two marks, across the first cut.
    const QString astral = QString(kChars - 1, QLatin1Char('a')) + QStringLiteral("\U0001F600") +
                           QString(100, QLatin1Char('b'));
    const QString marks = QString(kChars - 1, QLatin1Char('a')) + QStringLiteral("e\u0301\u0323") +
                          QString(10, QLatin1Char('b'));
    const QString exact = QString(kChars, QLatin1Char('y'));
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString text;             // the file's text, paragraphs joined
        std::vector<int> lengths; // of the paragraphs made
    } rows[] = {
        {"run.txt", run.toUtf8(), run, {int(kChars), int(kChars), 5}},
        {"lines.txt",
         ("one\n" + run + "\n\ntwo").toUtf8(),
         QStringLiteral("one") + run + QStringLiteral("two"),
         {3, int(kChars), int(kChars), 5, 0, 3}},
        {"exact.txt", (exact + "\n" + exact).toUtf8(), exact + exact, {int(kChars), int(kChars)}},
        {"astral.txt", astral.toUtf8(), astral, {int(kChars - 1), 102}},
        {"marks.txt", marks.toUtf8(), marks, {int(kChars - 1), 13}},
        {"run.html",
         "<html><body><p>" + run.toUtf8() + "</p><p>two</p></body></html>",
         run + QStringLiteral("two"),
         {int(kChars), int(kChars), 5, 3}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QString::fromLatin1(row.name));
        WriteAll(path, row.bytes);
        QTextDocument doc;
        QString error;
        ASSERT_TRUE(LoadConversation(
            path, doc, [](const QImage &) { return QString(); }, &error))
            << error.toStdString();
        std::vector<int> lengths;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
            lengths.push_back(block.length() - 1);
        EXPECT_EQ(lengths, row.lengths);
        EXPECT_TRUE(Joined(doc) == row.text);
    }

    // Formats go on across a cut: bold from before the first cut to past it.
    const QString path = Path(QStringLiteral("bold.html"));
    WriteAll(path, "<html><body><p align=\"center\">" + QByteArray(kChars - 3, 'x') + "<b>" +
                       QByteArray(10, 'y') + "</b>" + QByteArray(kChars, 'z') +
                       "</p></body></html>");
    QTextDocument doc;
    QString error;
    ASSERT_TRUE(LoadConversation(
        path, doc, [](const QImage &) { return QString(); }, &error))
        << error.toStdString();
    ASSERT_EQ(doc.blockCount(), 3);
    for (const int at : {int(kChars - 2), int(kChars + 2)}) {
        QTextCursor cursor(&doc);
        cursor.setPosition(at);
        EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold) << at;
        EXPECT_EQ(cursor.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter)
            << at;
    }
}

// A file of one unbroken run of some MiB opens in a window and shows in its paragraphs; what
// is copied of it and what is saved of it are the same text again.
TEST_F(ConvFileTest, AnUnbrokenRunOfMegabytesShowsCopiesAndSaves)
{
    constexpr qsizetype kChars = qsizetype(3) << 20;
    QByteArray run(kChars, 'x');
    for (qsizetype i = 0; i < kChars; i += 997)
        run[i] = char('a' + i % 26);
    const QString path = Path(QStringLiteral("run.txt"));
    WriteAll(path, run);

    QString shown;
    for (qsizetype at = 0; at < kChars; at += kConversationParagraphChars)
        shown += (at ? QStringLiteral("\n") : QString()) +
                 QString::fromLatin1(run.mid(at, kConversationParagraphChars));

    CTestDoc doc;
    const auto view = std::make_unique<CRichEditView>();
    doc.AddView(view.get());
    view->resize(800, 600);
    view->show();
    ASSERT_TRUE(doc.OnOpenDocument(path));
    // Generous: the bound is for a loaded machine under a sanitizer, not a figure.
    ASSERT_TRUE(PalaverTest::WaitFor(
        [&] {
            view->viewport()->repaint();
            return view->document()->lastBlock().layout()->lineCount() > 0;
        },
        120s));
    EXPECT_EQ(view->document()->blockCount(), int(shown.count(QLatin1Char('\n')) + 1));
    EXPECT_GT(view->document()->lastBlock().layout()->lineCount(), 1) << "wraps at the edge";

    view->selectAll();
    view->copy();
    EXPECT_TRUE(QApplication::clipboard()->text() == shown);

    const QString saved = Path(QStringLiteral("saved.html"));
    ASSERT_TRUE(doc.OnSaveDocument(saved));
    QTextDocument reopened;
    QString error;
    ASSERT_TRUE(LoadConversation(
        saved, reopened, [](const QImage &) { return QString(); }, &error))
        << error.toStdString();
    EXPECT_TRUE(reopened.toPlainText() == shown);
}

// Nesting, lists and paragraphs past what the rich-text importer handles in reasonable time
// are refused with a reason that names the file; the same structures below the bounds, and
// careless HTML that the importer keeps flat however long it is, open.
TEST_F(ConvFileTest, DeepNestingIsRefusedShallowAndFlatOpen)
{
    constexpr int kDepth = kMaxConversationNesting;
    constexpr int kTables = kMaxConversationTableNesting;
    const QString deep =
        QStringLiteral("入れ子が深すぎます。開けるのは %1 段までです。").arg(kDepth);
    const QString deepTables =
        QStringLiteral("表の入れ子が深すぎます。開けるのは %1 段までです。").arg(kTables);
    constexpr int kItems = kMaxConversationListItems;
    constexpr int kPictures = kMaxConversationParagraphPictures;
    const QString items =
        QStringLiteral(
            "項目が多すぎる箇条書きがあります。開けるのは 1 つの箇条書きに %1 項目までです。")
            .arg(kItems);
    const QString pictures =
        QStringLiteral("画像が多すぎる段落があります。開けるのは 1 段落に %1 個までです。")
            .arg(kPictures);
    const struct
    {
        const char *name;
        QByteArray html;
        QString refusal; // empty: opens
    } rows[] = {
        // The files of the report: 0.9 MB of nested lists, 1.4 MB of nested bold tags.
        {"50,000 lists", Nested("<ul><li>", "</li></ul>", 50000), deep},
        {"200,000 bold", Nested("<b>", "</b>", 200000), deep},
        {"5,000 lists", Nested("<ul><li>", "</li></ul>", 5000), deep},
        {"20,000 bold", Nested("<b>", "</b>", 20000), deep},
        // Each kind just past the bound (html and body are two levels) and just below it.
        {"lists past", Nested("<ol>", "</ol>", kDepth - 1), deep},
        {"lists below", Nested("<ol>", "</ol>", kDepth - 2), {}},
        {"quotes past", Nested("<blockquote>", "</blockquote>", kDepth - 1), deep},
        {"quotes below", Nested("<blockquote>", "</blockquote>", kDepth - 2), {}},
        {"divs past", Nested("<div>", "</div>", kDepth - 1), deep},
        {"divs below", Nested("<div>", "</div>", kDepth - 2), {}},
        {"spans past", Nested("<span style=\"color:red\">", "</span>", kDepth - 1), deep},
        {"spans below", Nested("<span style=\"color:red\">", "</span>", kDepth - 2), {}},
        {"bold past", Nested("<B>", "</B>", kDepth - 1), deep},
        {"bold below", Nested("<b>", "</b>", kDepth - 2), {}},
        {"fonts past", Nested("<font color=red>", "</font>", kDepth - 1), deep},
        {"unknown tags past", Nested("<x-y>", "</x-y>", kDepth - 1), deep},
        {"bold never closed", Nested("<b>", "", kDepth - 1), deep},
        {"bold inside items", Nested("<li><b>", "", kDepth), deep},
        {"paragraphs inside divs", Nested("<div><p>", "", kDepth), deep},
        {"unmatched closings do not close", Nested("<i>", "</b>", kDepth - 1), deep},
        {"tables past", Nested("<table><tr><td>", "</td></tr></table>", kTables + 1), deepTables},
        {"tables below", Nested("<table><tr><td>", "</td></tr></table>", kTables), {}},
        {"cells in cells", Nested("<td><table><tr><td>", "", kTables), deepTables},
        {"deep tables of many cells", Nested("<table><tr><td>a<td>b<td>", "</table>", kTables + 1),
         deepTables},
        // Long lists and paragraphs full of pictures cost the importer the same way.
        {"20,000 items", "<ul>" + Repeat("<li>x</li>", 20000) + "</ul>", items},
        {"items past", "<ol>" + Repeat("<li>x", kItems + 1) + "</ol>", items},
        {"items below, in many lists",
         Repeat("<ul>" + Repeat("<li>x", kItems - 1) + "<li><ol><li>x</ol></ul>", 3),
         {}},
        {"pictures past", "<p>x" + Repeat("<img src=\"a.png\">", kPictures + 1), pictures},
        {"pictures below, in many paragraphs",
         Repeat("<p>x" + Repeat("<img src=\"a.png\"><br><b>x</b>", kPictures), 3),
         {}},
        // Flat however many: past the bound when counted as nesting, yet opened.
        {"paragraphs never closed", Nested("<p><b>x", "", 4 * kDepth), {}},
        {"items never closed", "<ul>" + Repeat("<li>x", kItems) + "</ul>", {}},
        {"cells never closed",
         "<table>" + Repeat("<tr><td>x<td><b>x", 4 * kDepth) + "</table>",
         {}},
        {"definitions never closed", "<dl>" + Repeat("<dt>x<dd>x", 4 * kDepth) + "</dl>", {}},
        {"self-closed and empty elements",
         Nested("<b/><br><hr><meta><p><img>", "", 4 * kDepth),
         {}},
        {"tags in comments and quotes",
         Nested("<!-- <b> --><span title=\"<b>\" alt='>'>", "</span>", kDepth - 2),
         {}},
        {"angle brackets in text", Nested("a < b> <3> ", "", kDepth / 2), deep},
        {"closing what is open", Repeat("<b><i>x</b>", 4 * kDepth), {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QStringLiteral("nested.html"));
        WriteAll(path, row.html);
        QTextDocument doc;
        doc.setPlainText(QStringLiteral("kept"));
        QString error;
        const bool opened = LoadConversation(
            path, doc, [](const QImage &) { return QString(); }, &error);
        if (row.refusal.isEmpty()) {
            EXPECT_TRUE(opened) << error.toStdString();
            EXPECT_TRUE(doc.toPlainText().contains(QLatin1Char('x')));
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error,
                      QStringLiteral("ファイル「%1」は").arg(QDir::toNativeSeparators(path)) +
                          row.refusal);
            EXPECT_EQ(doc.toPlainText(), QStringLiteral("kept"));
        }
    }
}

// Saves that cannot succeed leave whatever was there byte for byte and no stray file.
class FailedSaveTest : public ConvFileTest
{
protected:
    void SetUp() override
    {
        QTextCursor cursor(&m_doc);
        for (int i = 0; i < 2000; ++i)
            cursor.insertText(QStringLiteral("\n%1: 会話の一行、少し長めのテキスト").arg(i));
    }

    void ExpectFailure(const QString &path, const QString &reasonPart = {})
    {
        const QStringList before =
            QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QByteArray old = ReadAll(path);
        QString error;
        EXPECT_FALSE(SaveConversation(m_doc, path, &error));
        EXPECT_TRUE(error.contains(QDir::toNativeSeparators(path))) << error.toStdString();
        if (!reasonPart.isEmpty()) {
            EXPECT_TRUE(error.contains(reasonPart)) << error.toStdString();
        }
        EXPECT_EQ(ReadAll(path), old);
        EXPECT_EQ(
            QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            before);
    }

    QTextDocument m_doc;
};

TEST_F(FailedSaveTest, MissingOrWrongFolder)
{
    ExpectFailure(Path(QStringLiteral("no-such-folder/c.html")), QStringLiteral("ありません"));
    WriteAll(Path(QStringLiteral("plain-file")), "x");
    ExpectFailure(Path(QStringLiteral("plain-file/c.html")),
                  QStringLiteral("フォルダーではありません"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("taken")));
    ExpectFailure(Path(QStringLiteral("taken")));
}

TEST_F(FailedSaveTest, ReadOnlyFolder)
{
    const QString folder = Path(QStringLiteral("locked"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("locked")));
    const QString path = folder + QStringLiteral("/c.html");
    WriteAll(path, "the old conversation");
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool bypassed = access(QFile::encodeName(folder).constData(), W_OK) == 0;
    if (!bypassed)
        ExpectFailure(path);
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (bypassed)
        GTEST_SKIP() << "this user writes into read-only folders";
}

// The file-size limit makes writes fail part-way as a full disk does, whatever the user.
TEST_F(FailedSaveTest, WriteFailingPartWay)
{
    const QString path = Path(QStringLiteral("c.html"));
    WriteAll(path, "the old conversation");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ExpectFailure(path);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QString error;
    EXPECT_TRUE(SaveConversation(m_doc, path, &error)) << error.toStdString();
}

} // namespace
