// Paints Palaver's icons and image strips and writes them as PNG files, and the
// application mark also as SVG (palaver.svg). The build runs it to make res/'s images.
//   palaver-drawicons OUTDIR [--preview SHEET.png]
// The strips keep the toolbar convention of a key colour (magenta) for
// transparent pixels; the icons carry real alpha.

#include "glyphs.h"
#include "marks.h"
#include "pixelart.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct COutput
{
    QString m_name;
    QImage m_image;
};

QImage Strip(const std::vector<CGlyph> &glyphs, int rows, bool highColour)
{
    QImage image(GlyphSize * int(glyphs.size()), rows, QImage::Format_RGB32);
    image.fill(KeyColour);
    QPainter painter(&image);
    for (int i = 0; i < int(glyphs.size()); ++i)
        Paint(painter, GlyphSize * i, 0, glyphs[i], highColour, rows);
    painter.end();
    return highColour ? image.convertToFormat(QImage::Format_RGB888) : ToVga(image, false);
}

QImage GlyphIcon(const CGlyph &glyph, bool highColour)
{
    QImage image(GlyphSize, GlyphSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Paint(painter, 0, 0, glyph, highColour);
    painter.end();
    return highColour ? image : ToVga(image, true);
}

std::vector<COutput> Outputs()
{
    std::vector<COutput> outputs;
    outputs.push_back({"palaver-16.png", GlyphIcon(AppGlyph(), true)});
    for (int size : {24, 32, 48, 256})
        outputs.push_back({QString("palaver-%1.png").arg(size), AppMark(size)});
    outputs.push_back({"say-16.png", GlyphIcon(SayGlyph(), false)});
    outputs.push_back({"say-32.png", ToVga(SayMark(32, false), true)});
    outputs.push_back({"say-hc-16.png", GlyphIcon(SayGlyph(), true)});
    outputs.push_back({"say-hc-32.png", SayMark(32, true)});
    outputs.push_back({"toolbar.png", Strip(ToolBarGlyphs(), 15, false)});
    outputs.push_back({"toolbar-24.png", Strip(ToolBarGlyphs(), GlyphSize, true)});
    outputs.push_back({"menuimages.png", Strip(MenuGlyphs(), GlyphSize, false)});
    outputs.push_back({"menuimages-24.png", Strip(MenuGlyphs(), GlyphSize, true)});
    return outputs;
}

// Every image enlarged, on a light and on a dark background, for looking at;
// strips are cut into rows of eight images.
QImage Preview(const std::vector<COutput> &outputs)
{
    const int zoom = 4, gap = 8, rowWidth = 8 * GlyphSize;
    std::vector<QImage> pieces;
    for (const COutput &output : outputs) {
        QImage image = output.m_image.convertToFormat(QImage::Format_ARGB32);
        for (int py = 0; py < image.height(); ++py)
            for (int px = 0; px < image.width(); ++px)
                if (image.pixel(px, py) == KeyColour)
                    image.setPixel(px, py, qRgba(0, 0, 0, 0));
        if (image.height() >= 256) {
            pieces.push_back(image);
            continue;
        }
        for (int x = 0; x < image.width(); x += rowWidth) {
            const QImage piece =
                image.copy(x, 0, std::min(rowWidth, image.width() - x), image.height());
            pieces.push_back(piece.scaled(piece.size() * zoom));
        }
    }
    int width = 0, height = gap;
    for (const QImage &piece : pieces) {
        width = std::max(width, piece.width());
        height += piece.height() + gap;
    }
    QImage sheet(2 * (width + 2 * gap), height, QImage::Format_ARGB32);
    sheet.fill(QColor(0xf0, 0xf0, 0xf0));
    QPainter painter(&sheet);
    painter.fillRect(width + 2 * gap, 0, width + 2 * gap, height, QColor(0x30, 0x30, 0x38));
    int y = gap;
    for (const QImage &piece : pieces) {
        painter.drawImage(gap, y, piece);
        painter.drawImage(width + 3 * gap, y, piece);
        y += piece.height() + gap;
    }
    painter.end();
    return sheet;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 4 && QString(argv[2]) == "--preview")) {
        std::fprintf(stderr, "usage: %s OUTDIR [--preview SHEET.png]\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const std::vector<COutput> outputs = Outputs();
    for (const COutput &output : outputs) {
        const QString path = dir.filePath(output.m_name);
        if (!output.m_image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    QFile svg(dir.filePath("palaver.svg"));
    if (!svg.open(QIODevice::WriteOnly | QIODevice::Truncate) || svg.write(AppMarkSvg()) < 0 ||
        !svg.flush()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(svg.fileName()));
        return 1;
    }
    svg.close();
    if (argc == 4 && !Preview(outputs).save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
