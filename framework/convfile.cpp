#include "framework/convfile.h"

#include "res/elide.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <QSet>
#include <QStorageInfo>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// One picture may not take more than this to decode, and all pictures of a file together not
// more than kPictureBudget: a few bytes of PNG can describe a gigapixel.
constexpr int kPictureAllocationLimitMiB = 128;
constexpr qint64 kPictureBudget = qint64(512) * 1024 * 1024;

// A path as messages quote it.
QString Native(const QString &path)
{
    return ElideForMessage(QDir::toNativeSeparators(path));
}

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// ---- Saving ----

QImage ResourceImage(const QTextDocument &doc, const QString &name)
{
    const QVariant resource = doc.resource(QTextDocument::ImageResource, QUrl(name));
    switch (resource.typeId()) {
    case QMetaType::QImage:
        return resource.value<QImage>();
    case QMetaType::QPixmap:
        return resource.value<QPixmap>().toImage();
    case QMetaType::QByteArray:
        return QImage::fromData(resource.toByteArray());
    default:
        return {};
    }
}

QString PngDataUrl(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return {};
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A copy of doc whose pictures carry their own pixels as data: URLs; a picture whose pixels
// the document cannot give is left out rather than pointing outside the file.
std::unique_ptr<QTextDocument> WithEmbeddedPictures(const QTextDocument &doc)
{
    std::unique_ptr<QTextDocument> copy(doc.clone());
    struct CPicture
    {
        int position;
        int length;
        QTextImageFormat format;
    };
    std::vector<CPicture> pictures;
    for (QTextBlock block = copy->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat())
                pictures.push_back({fragment.position(), fragment.length(),
                                    fragment.charFormat().toImageFormat()});
        }
    }

    QHash<QString, QString> urls;
    QTextCursor cursor(copy.get());
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
        const QString name = it->format.name();
        auto url = urls.find(name);
        if (url == urls.end())
            url = urls.insert(name, PngDataUrl(ResourceImage(doc, name)));
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        if (url->isEmpty()) {
            cursor.removeSelectedText();
        } else {
            it->format.setName(*url);
            cursor.setCharFormat(it->format);
        }
    }
    return copy;
}

QByteArray ConversationHtml(const QTextDocument &doc)
{
    QString html = WithEmbeddedPictures(doc)->toHtml();
    // The charset goes first in the head, in the form every reader knows.
    html.remove(QLatin1String("<meta charset=\"utf-8\" />"));
    const qsizetype head = html.indexOf(QLatin1String("<head>"));
    if (head >= 0)
        html.insert(head + 6, QLatin1String("<meta charset=\"utf-8\">"));
    else
        html.prepend(QLatin1String("<meta charset=\"utf-8\">"));
    return html.toUtf8();
}

QString SaveFailure(const QString &path, const QSaveFile &file, qint64 needed)
{
    const QFileInfo target(path);
    const QFileInfo folder(target.absolutePath());
    QString reason;
    if (!folder.exists())
        reason =
            QStringLiteral("保存先のフォルダー「%1」がありません。").arg(Native(folder.filePath()));
    else if (!folder.isDir())
        reason =
            QStringLiteral("「%1」はフォルダーではありません。").arg(Native(folder.filePath()));
    else if (target.isDir())
        reason = QStringLiteral("同じ名前のフォルダーがあります。");
    else if (!folder.isWritable())
        reason = QStringLiteral("保存先のフォルダーに書き込む権限がありません。");
    else if (const QStorageInfo disk(folder.filePath());
             disk.isValid() && disk.bytesAvailable() < needed)
        reason = QStringLiteral("ディスクの空き領域が足りません。");
    else
        reason = QStringLiteral("書き込みに失敗しました (%1)。").arg(file.errorString());
    return QStringLiteral("会話を「%1」に保存できませんでした。\n%2").arg(Native(path), reason);
}

// ---- Loading ----

// The document that parses a file: it answers every request for an outside resource (image,
// style sheet, background) with nothing, so parsing reads no other file and fetches nothing.
class CSealedDocument : public QTextDocument
{
public:
    CSealedDocument()
    {
        setResourceProvider([](const QUrl &) { return QVariant(); });
        // Sealing edits it once per picture and link; nobody undoes them.
        setUndoRedoEnabled(false);
    }

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

QImage DecodePicture(const QString &source, qint64 *budget)
{
    // data:<media type>[;parameters];base64,<data>
    if (!source.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return {};
    const qsizetype comma = source.indexOf(QLatin1Char(','));
    if (comma < 0)
        return {};
    const QStringList header = source.mid(5, comma - 5).toLower().split(QLatin1Char(';'));
    static const QStringList kTypes{QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                    QStringLiteral("image/jpg"), QStringLiteral("image/gif")};
    if (!kTypes.contains(header.first().trimmed()) ||
        header.last().trimmed() != QLatin1String("base64"))
        return {};

    QByteArray encoded = source.mid(comma + 1).toLatin1();
    encoded.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    auto decoded =
        QByteArray::fromBase64Encoding(std::move(encoded), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};

    QBuffer buffer(&decoded.decoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kPictureAllocationLimitMiB);
    // The content decides, whatever the media type claimed, but only these three are read.
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg" && format != "gif")
        return {};
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > *budget)
        return {};
    QImage image;
    if (!reader.read(&image) || image.isNull() || image.sizeInBytes() > *budget)
        return {};
    *budget -= image.sizeInBytes();
    return image;
}

template<class Format> bool DropBackgroundImage(Format &format)
{
    if (!format.hasProperty(QTextFormat::BackgroundImageUrl))
        return false;
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    return true;
}

// Links stay as their text; a link here would only lead out of the file.
bool SealCharFormat(QTextCharFormat &format)
{
    bool changed = DropBackgroundImage(format);
    if (format.isAnchor() || format.hasProperty(QTextFormat::AnchorHref) ||
        format.hasProperty(QTextFormat::AnchorName)) {
        format.setAnchor(false);
        format.clearProperty(QTextFormat::AnchorHref);
        format.clearProperty(QTextFormat::AnchorName);
        changed = true;
    }
    return changed;
}

void SealFrames(QTextFrame *frame)
{
    QTextFrameFormat frameFormat = frame->frameFormat();
    if (DropBackgroundImage(frameFormat))
        frame->setFrameFormat(frameFormat);
    if (auto *table = qobject_cast<QTextTable *>(frame)) {
        for (int row = 0; row < table->rows(); ++row) {
            for (int column = 0; column < table->columns(); ++column) {
                QTextTableCell cell = table->cellAt(row, column);
                if (cell.row() != row || cell.column() != column)
                    continue; // covered by a spanning cell
                QTextCharFormat cellFormat = cell.format();
                if (SealCharFormat(cellFormat))
                    cell.setFormat(cellFormat);
            }
        }
    }
    for (QTextFrame *child : frame->childFrames())
        SealFrames(child);
}

struct CPictureResource
{
    QString name;
    QImage image;
};

// Makes the parsed document safe to show: embedded pictures become the caller's resources,
// every other picture goes, links turn into plain text, background images are forgotten.
std::vector<CPictureResource> SealContent(QTextDocument &doc,
                                          const std::function<QString(const QImage &)> &addImage)
{
    SealFrames(doc.rootFrame());

    struct CEdit
    {
        int position;
        int length;
        QTextCharFormat format;
        bool remove;
    };
    std::vector<CEdit> edits;
    std::vector<CPictureResource> resources;
    QHash<QString, QString> names; // picture source -> resource name, so a repeat is one item
    qint64 budget = kPictureBudget;
    QTextCursor cursor(&doc);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat blockFormat = block.blockFormat();
        QTextCharFormat blockCharFormat = block.charFormat();
        const bool blockChanged = DropBackgroundImage(blockFormat);
        const bool blockCharChanged = SealCharFormat(blockCharFormat);
        if (blockChanged || blockCharChanged) {
            cursor.setPosition(block.position());
            if (blockChanged)
                cursor.setBlockFormat(blockFormat);
            if (blockCharChanged)
                cursor.setBlockCharFormat(blockCharFormat);
        }

        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            bool changed = SealCharFormat(format);
            if (format.isImageFormat()) {
                QTextImageFormat image = format.toImageFormat();
                const QString source = image.name();
                auto name = names.find(source);
                if (name == names.end()) {
                    const QImage picture = DecodePicture(source, &budget);
                    QString stored;
                    if (!picture.isNull())
                        stored = addImage(picture);
                    if (!stored.isEmpty())
                        resources.push_back({stored, picture});
                    name = names.insert(source, stored);
                }
                if (name->isEmpty()) {
                    edits.push_back({fragment.position(), fragment.length(), {}, true});
                    continue;
                }
                image.setName(*name);
                format = image;
                changed = true;
            }
            if (changed)
                edits.push_back({fragment.position(), fragment.length(), format, false});
        }
    }

    // Back to front, so that removals do not move the places still to edit; as one edit, so
    // that the document settles once rather than after each of them.
    cursor.beginEditBlock();
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        if (it->remove)
            cursor.removeSelectedText();
        else
            cursor.setCharFormat(it->format);
    }
    cursor.endEditBlock();
    return resources;
}

// ---- Long paragraphs ----

// Where the paragraph of text that starts at start is cut: kConversationParagraphChars
// characters on, or a little before, so that no character is parted from its second half of
// a surrogate pair or from the marks that go with it.
qsizetype ParagraphCut(QStringView text, qsizetype start)
{
    qsizetype cut = start + kConversationParagraphChars;
    while (cut > start + 1 &&
           (text[cut].isLowSurrogate() || text[cut].category() == QChar::Mark_NonSpacing ||
            text[cut].category() == QChar::Mark_SpacingCombining ||
            text[cut].category() == QChar::Mark_Enclosing) &&
           cut > start + kConversationParagraphChars - 64)
        --cut;
    if (text[cut].isLowSurrogate())
        --cut; // marks and nothing else for 64 characters: still never inside a character
    return cut;
}

// The places where a paragraph of text is cut, in order; none for a short one.
std::vector<qsizetype> ParagraphCuts(QStringView text)
{
    std::vector<qsizetype> cuts;
    for (qsizetype start = 0; text.size() - start > kConversationParagraphChars;) {
        start = ParagraphCut(text, start);
        cuts.push_back(start);
    }
    return cuts;
}

// Plain text with a line break at each cut of its long lines.
QString CutLongLines(const QString &text)
{
    if (text.size() <= kConversationParagraphChars)
        return text;
    QString cut;
    cut.reserve(text.size() + text.size() / kConversationParagraphChars + 1);
    const QStringView view(text);
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        const QStringView line = view.sliced(start, end - start);
        qsizetype from = 0;
        for (const qsizetype at : ParagraphCuts(line)) {
            cut += line.sliced(from, at - from);
            cut += QLatin1Char('\n');
            from = at;
        }
        cut += line.sliced(from);
        if (end < text.size())
            cut += QLatin1Char('\n');
        start = end + 1;
    }
    return cut;
}

// The same cuts in a parsed document: each becomes a paragraph break that keeps the
// paragraph's format and the characters' formats.
void CutLongParagraphs(QTextDocument &doc)
{
    std::vector<int> breaks;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (block.length() - 1 <= kConversationParagraphChars)
            continue;
        for (const qsizetype at : ParagraphCuts(block.text()))
            breaks.push_back(block.position() + int(at));
    }
    if (breaks.empty())
        return;
    QTextCursor cursor(&doc);
    cursor.beginEditBlock();
    // From the end, so that the places still to come stay where they were.
    for (auto at = breaks.rbegin(); at != breaks.rend(); ++at) {
        cursor.setPosition(*at);
        cursor.insertBlock();
    }
    cursor.endEditBlock();
}

bool LooksLikeHtml(const QString &path, const QByteArray &bytes)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm") ||
        suffix == QLatin1String("xhtml"))
        return true;
    if (suffix == QLatin1String("txt"))
        return false;
    // Tags are ASCII whatever the encoding (UTF-16 aside, which has a byte-order mark).
    QStringDecoder sniff(
        QStringConverter::encodingForData(bytes).value_or(QStringConverter::Latin1));
    return Qt::mightBeRichText(sniff(bytes.left(4096)));
}

// False for binary data: text in an 8-bit encoding has no zero bytes.
bool DecodeText(const QByteArray &bytes, bool html, QString *text)
{
    if (const auto unicode = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*unicode);
        *text = decoder(bytes);
        return true;
    }
    if (bytes.contains('\0'))
        return false;
    if (html) {
        QStringDecoder decoder = QStringDecoder::decoderForHtml(bytes);
        if (decoder.isValid()) {
            *text = decoder(bytes);
            return true;
        }
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    *text = utf8(bytes);
    if (utf8.hasError()) {
        QStringDecoder local(QStringConverter::System);
        *text = local(bytes);
    }
    return true;
}

bool ReadFile(const QString &path, QByteArray *bytes, QString *error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        SetError(error, QStringLiteral("ファイル「%1」が見つかりません。").arg(Native(path)));
        return false;
    }
    // Devices and pipes could block or never end.
    if (!info.isFile()) {
        SetError(error, QStringLiteral("「%1」は会話のファイルではありません。").arg(Native(path)));
        return false;
    }
    const QString tooLarge =
        QStringLiteral("ファイル「%1」は大きすぎます。開けるのは %2 MB までです。")
            .arg(Native(path))
            .arg(kMaxConversationFileSize / (1024 * 1024));
    if (info.size() > kMaxConversationFileSize) {
        SetError(error, tooLarge);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        SetError(error, QStringLiteral("ファイル「%1」を開けません (%2)。")
                            .arg(Native(path), file.errorString()));
        return false;
    }
    // One byte more than the size seen: a file that grew meanwhile is caught, not read on.
    *bytes = file.read(qMin(file.size(), kMaxConversationFileSize) + 1);
    if (file.error() != QFileDevice::NoError) {
        SetError(error, QStringLiteral("ファイル「%1」を読み込めません (%2)。")
                            .arg(Native(path), file.errorString()));
        return false;
    }
    if (bytes->size() > kMaxConversationFileSize) {
        SetError(error, tooLarge);
        return false;
    }
    return true;
}

// ---- Nesting ----

// How deeply the rich-text importer nests the elements of an HTML text, found in one pass
// over the tags without building anything. The importer does work for every element in
// proportion to its depth, so the depth has to be known before the text is handed to it.
// The scan places each element as the importer does where the importer keeps a text flat
// (a paragraph ends the paragraph it is in, a cell goes into its row, ...) and nests every
// other element, so it may count deeper than the importer for careless HTML, never less.
// It counts the items of each list and the pictures of each paragraph too, which cost the
// importer the same way.
class CNestingScan
{
public:
    enum class EResult {
        Fits,
        TooDeep,
        TablesTooDeep,
        ListTooLong,
        TooManyPictures,
    };

    CNestingScan()
    {
        static const char *const kKnown[] = {"table", "tr",    "td",      "th", "thead",
                                             "tbody", "tfoot", "caption", "p",  "li",
                                             "dl",    "dt",    "dd",      "ul", "ol"};
        for (const char *name : kKnown)
            Id(QString::fromLatin1(name));
        // Elements that never hold others: what follows them is their sibling.
        for (const char *name : {"br", "hr", "meta", "img"})
            m_empty.insert(QString::fromLatin1(name));
        // Inline elements, which a new paragraph leaves as it ends the paragraph around them.
        for (const char *name :
             {"a",      "abbr",   "b",   "big",  "cite", "code", "del", "dfn",  "em",    "font",
              "i",      "ins",    "kbd", "mark", "nobr", "q",    "s",   "samp", "small", "span",
              "strike", "strong", "sub", "sup",  "tt",   "u",    "var", "input"})
            m_inline.insert(Id(QString::fromLatin1(name)));
        // Elements that start or end a paragraph.
        for (const char *name : {"p",  "div", "li",      "ul",    "ol",    "table", "tr",
                                 "td", "th",  "caption", "thead", "tbody", "tfoot", "blockquote",
                                 "h1", "h2",  "h3",      "h4",    "h5",    "h6",    "pre",
                                 "dl", "dt",  "dd",      "hr",    "body",  "html",  "center"})
            m_block.insert(QString::fromLatin1(name));
    }

    EResult Scan(const QString &html)
    {
        const qsizetype size = html.size();
        const QChar *text = html.constData();
        qsizetype at = 0;
        while ((at = html.indexOf(QLatin1Char('<'), at)) >= 0 && ++at < size) {
            const QChar c = text[at];
            if (c == QLatin1Char('!')) {
                const bool comment = QStringView(html).mid(at, 3) == QLatin1String("!--");
                at = comment ? html.indexOf(QLatin1String("-->"), at + 3)
                             : html.indexOf(QLatin1Char('>'), at);
                if (at < 0)
                    break;
                continue;
            }
            // The importer takes every other '<' for a tag, "a <3 b" too, and skips spaces
            // before the name.
            const bool close = c == QLatin1Char('/');
            qsizetype nameStart = close ? at + 1 : at;
            while (nameStart < size && text[nameStart].isSpace())
                ++nameStart;
            qsizetype nameEnd = nameStart;
            while (nameEnd < size && !text[nameEnd].isSpace() &&
                   text[nameEnd] != QLatin1Char('>') && text[nameEnd] != QLatin1Char('/'))
                ++nameEnd;
            // The end of the tag, past quoted attribute values.
            qsizetype end = nameEnd;
            QChar quote;
            while (end < size) {
                const QChar d = text[end];
                if (!quote.isNull()) {
                    if (d == quote)
                        quote = QChar();
                } else if (d == QLatin1Char('"') || d == QLatin1Char('\'')) {
                    quote = d;
                } else if (d == QLatin1Char('>')) {
                    break;
                }
                ++end;
            }
            const QString name =
                QStringView(html).mid(nameStart, nameEnd - nameStart).toString().toLower();
            const bool selfClosed = end < size && text[end - 1] == QLatin1Char('/');
            // The importer spends time on each picture in proportion to the pictures before
            // it in the same paragraph.
            if (m_block.contains(name)) {
                m_pictures = 0;
            } else if (!close && name == QLatin1String("img") &&
                       ++m_pictures > kMaxConversationParagraphPictures) {
                return EResult::TooManyPictures;
            }
            if (close)
                Close(name);
            else if (!selfClosed && !m_empty.contains(name) && !Open(name))
                return m_result;
            if (end >= size)
                break;
            at = end;
        }
        return EResult::Fits;
    }

private:
    struct CEntry
    {
        int id;
        int paragraph; // the paragraph this element is in with only inline ones between, or -1
        int list;      // the innermost list this element is in, or -1
        int items = 0; // of a list: its items so far
    };

    int Id(const QString &name)
    {
        auto it = m_ids.find(name);
        if (it == m_ids.end()) {
            it = m_ids.insert(name, int(m_open.size()));
            m_open.push_back(0);
        }
        return *it;
    }

    int Find(const QString &name) const { return m_ids.value(name, -1); }

    bool IsOpen(int id) const { return m_open[std::size_t(id)] > 0; }

    // Closes the elements above the innermost one of ids, which stays open.
    void PopTo(std::initializer_list<int> ids)
    {
        while (std::find(ids.begin(), ids.end(), m_stack.back().id) == ids.end())
            Pop();
    }

    void Pop()
    {
        --m_open[std::size_t(m_stack.back().id)];
        m_stack.pop_back();
    }

    bool Push(int id)
    {
        int paragraph = -1;
        if (id == kP)
            paragraph = int(m_stack.size());
        else if (m_inline.contains(id) && !m_stack.empty())
            paragraph = m_stack.back().paragraph;
        int list = m_stack.empty() ? -1 : m_stack.back().list;
        if (id == kUl || id == kOl)
            list = int(m_stack.size());
        // The importer spends time on each item in proportion to the items before it in
        // the same list.
        if (id == kLi && list >= 0 &&
            ++m_stack[std::size_t(list)].items > kMaxConversationListItems) {
            m_result = EResult::ListTooLong;
            return false;
        }
        m_stack.push_back({id, paragraph, list});
        ++m_open[std::size_t(id)];
        if (int(m_stack.size()) > kMaxConversationNesting) {
            m_result = EResult::TooDeep;
            return false;
        }
        if (m_open[kTable] > kMaxConversationTableNesting) {
            m_result = EResult::TablesTooDeep;
            return false;
        }
        return true;
    }

    bool Open(const QString &name)
    {
        const int id = Id(name);
        switch (id) {
        case kP:
            if (!m_stack.empty() && m_stack.back().paragraph >= 0) {
                const std::size_t paragraph = std::size_t(m_stack.back().paragraph);
                while (m_stack.size() > paragraph)
                    Pop();
            }
            break;
        case kLi:
            if (!m_stack.empty() && m_stack.back().id == kLi)
                Pop();
            break;
        case kTd:
        case kTh:
            if (IsOpen(kTr))
                PopTo({kTr});
            else if (!Push(kTable) || !Push(kTr)) // the importer makes the table around it
                return false;
            break;
        case kTr:
            if (IsOpen(kTable) || IsOpen(kThead) || IsOpen(kTbody) || IsOpen(kTfoot))
                PopTo({kTable, kThead, kTbody, kTfoot});
            else if (!Push(kTable))
                return false;
            break;
        case kThead:
        case kTbody:
        case kTfoot:
        case kCaption:
            if (IsOpen(kTable))
                PopTo({kTable});
            break;
        case kDt:
            if (IsOpen(kDl))
                PopTo({kDl});
            break;
        case kDd:
            if (IsOpen(kDl) || IsOpen(kDt))
                PopTo({kDl, kDt});
            break;
        default:
            break;
        }
        return Push(id);
    }

    // Closes the innermost open element of that name and everything inside it.
    void Close(const QString &name)
    {
        const int id = Find(name);
        if (id < 0 || !IsOpen(id))
            return;
        while (m_stack.back().id != id)
            Pop();
        Pop();
    }

    // The ids of the names given to Id first, in the constructor.
    enum {
        kTable,
        kTr,
        kTd,
        kTh,
        kThead,
        kTbody,
        kTfoot,
        kCaption,
        kP,
        kLi,
        kDl,
        kDt,
        kDd,
        kUl,
        kOl,
    };

    QHash<QString, int> m_ids;
    QSet<QString> m_empty;
    QSet<QString> m_block;
    QSet<int> m_inline;
    int m_pictures = 0;      // in the current paragraph
    std::vector<int> m_open; // open elements by id
    std::vector<CEntry> m_stack;
    EResult m_result = EResult::Fits;
};

// A reason when the importer would nest html too deeply to open it in reasonable time.
QString NestingFailure(const QString &path, const QString &html)
{
    switch (CNestingScan().Scan(html)) {
    case CNestingScan::EResult::TooDeep:
        return QStringLiteral("ファイル「%1」は入れ子が深すぎます。開けるのは %2 段までです。")
            .arg(Native(path))
            .arg(kMaxConversationNesting);
    case CNestingScan::EResult::TablesTooDeep:
        return QStringLiteral("ファイル「%1」は表の入れ子が深すぎます。開けるのは %2 段までです。")
            .arg(Native(path))
            .arg(kMaxConversationTableNesting);
    case CNestingScan::EResult::ListTooLong:
        return QStringLiteral(
                   "ファイル「%1」は項目が多すぎる箇条書きがあります。開けるのは 1 つの箇条書きに "
                   "%2 項目までです。")
            .arg(Native(path))
            .arg(kMaxConversationListItems);
    case CNestingScan::EResult::TooManyPictures:
        return QStringLiteral("ファイル「%1」は画像が多すぎる段落があります。開けるのは 1 段落に "
                              "%2 個までです。")
            .arg(Native(path))
            .arg(kMaxConversationParagraphPictures);
    case CNestingScan::EResult::Fits:
        break;
    }
    return {};
}

} // namespace

bool SaveConversation(const QTextDocument &doc, const QString &path, QString *error)
{
    const QByteArray bytes = ConversationHtml(doc);
    QSaveFile file(path);
    // The new content goes to a temporary file beside the target, renamed over it once complete
    // and flushed to the disk, so a failure at any step leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly)) {
        SetError(error, SaveFailure(path, file, bytes.size()));
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        SetError(error, SaveFailure(path, file, bytes.size()));
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        SetError(error, SaveFailure(path, file, bytes.size()));
        return false;
    }
    return true;
}

bool LoadConversation(const QString &path,
                      QTextDocument &doc,
                      const std::function<QString(const QImage &)> &addImage,
                      QString *error)
{
    QByteArray bytes;
    if (!ReadFile(path, &bytes, error))
        return false;
    const bool html = LooksLikeHtml(path, bytes);
    QString text;
    if (!DecodeText(bytes, html, &text)) {
        SetError(error, QStringLiteral("「%1」は会話のファイルではありません。").arg(Native(path)));
        return false;
    }
    bytes.clear();
    if (html) {
        if (const QString failure = NestingFailure(path, text); !failure.isEmpty()) {
            SetError(error, failure);
            return false;
        }
    }

    const bool undo = doc.isUndoRedoEnabled();
    doc.setUndoRedoEnabled(false);
    if (html) {
        CSealedDocument parsed;
        parsed.setHtml(text);
        text.clear();
        const std::vector<CPictureResource> pictures = SealContent(parsed, addImage);
        CutLongParagraphs(parsed);
        doc.clear();
        for (const CPictureResource &picture : pictures)
            doc.addResource(QTextDocument::ImageResource, QUrl(picture.name), picture.image);
        QTextCursor(&doc).insertFragment(QTextDocumentFragment(&parsed));
    } else {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        doc.setPlainText(CutLongLines(text));
    }
    doc.setUndoRedoEnabled(undo);
    doc.setModified(false);
    return true;
}
