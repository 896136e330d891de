#include "shell/framework/convfile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <QStorageInfo>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <memory>
#include <vector>

namespace {

// One picture may not take more than this to decode, and all pictures of a file together not
// more than kPictureBudget: a few bytes of PNG can describe a gigapixel.
constexpr int kPictureAllocationLimitMiB = 128;
constexpr qint64 kPictureBudget = qint64(512) * 1024 * 1024;

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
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
    // The zero-width spaces that the view puts into long runs, as places to wrap them, are
    // no part of the conversation.
    html.remove(QChar(0x200B));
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

    // Back to front, so that removals do not move the places still to edit.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        if (it->remove)
            cursor.removeSelectedText();
        else
            cursor.setCharFormat(it->format);
    }
    return resources;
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

    const bool undo = doc.isUndoRedoEnabled();
    doc.setUndoRedoEnabled(false);
    if (html) {
        CSealedDocument parsed;
        parsed.setHtml(text);
        text.clear();
        const std::vector<CPictureResource> pictures = SealContent(parsed, addImage);
        doc.clear();
        for (const CPictureResource &picture : pictures)
            doc.addResource(QTextDocument::ImageResource, QUrl(picture.name), picture.image);
        QTextCursor(&doc).insertFragment(QTextDocumentFragment(&parsed));
    } else {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        doc.setPlainText(text);
    }
    doc.setUndoRedoEnabled(undo);
    doc.setModified(false);
    return true;
}
