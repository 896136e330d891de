#include "pixelart.h"

#include <QPainter>

#include <cstdio>
#include <cstdlib>

const std::array<QRgb, 16> VgaColours = {
    0xff000000, 0xff800000, 0xff008000, 0xff808000, 0xff000080, 0xff800080, 0xff008080, 0xffc0c0c0,
    0xff808080, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff,
};

namespace {

enum EVga {
    Black,
    Maroon,
    Green,
    Olive,
    Navy,
    Purple,
    Teal,
    Silver,
    Grey,
    Red,
    Lime,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    White
};

struct CInk
{
    char m_letter;
    QRgb m_high;
    EVga m_vga;
};

// Shades of the high-colour palette collapse onto the nearest classic colour.
constexpr CInk Inks[] = {
    {'k', 0xff181818, Black},  {'K', 0xff606060, Grey},   {'d', 0xff969696, Grey},
    {'g', 0xffc4c4c4, Silver}, {'G', 0xffe4e4e4, Silver}, {'w', 0xffffffff, White},
    {'p', 0xfffafaf6, White},  {'L', 0xffe2eeff, White},  {'l', 0xff96bef0, Cyan},
    {'r', 0xffa51e1e, Maroon}, {'R', 0xffe1372d, Red},    {'o', 0xfff5a023, Yellow},
    {'O', 0xffbe690a, Olive},  {'y', 0xffaa8214, Olive},  {'Y', 0xfffad746, Yellow},
    {'t', 0xfff0cd78, Yellow}, {'T', 0xffc89632, Olive},  {'a', 0xffa06e3c, Olive},
    {'n', 0xff1e7d2d, Green},  {'N', 0xff5fc355, Lime},   {'b', 0xff1c4696, Navy},
    {'B', 0xff3778d7, Blue},   {'c', 0xff00808c, Teal},   {'C', 0xff5ac8d7, Cyan},
    {'m', 0xff783296, Purple},
};

const CInk &FindInk(char ink)
{
    for (const CInk &entry : Inks)
        if (entry.m_letter == ink)
            return entry;
    std::fprintf(stderr, "unknown ink '%c'\n", ink);
    std::abort();
}

} // namespace

QRgb InkColour(char ink, bool highColour)
{
    const CInk &entry = FindInk(ink);
    return highColour ? entry.m_high : VgaColours[entry.m_vga];
}

CGlyph Blank()
{
    CGlyph glyph;
    glyph.fill(std::string(GlyphSize, '.'));
    return glyph;
}

CGlyph Rows(std::initializer_list<const char *> rows)
{
    if (rows.size() != GlyphSize) {
        std::fprintf(stderr, "glyph with %zu rows\n", rows.size());
        std::abort();
    }
    CGlyph glyph;
    int y = 0;
    for (const char *row : rows) {
        glyph[y] = row;
        if (glyph[y].size() != GlyphSize) {
            std::fprintf(stderr, "row %d \"%s\" has %zu letters\n", y, row, glyph[y].size());
            std::abort();
        }
        for (char ink : glyph[y])
            if (ink != '.')
                FindInk(ink);
        ++y;
    }
    return glyph;
}

void Stamp(CGlyph &glyph, int x, int y, const CStamp &stamp)
{
    for (int row = 0; row < int(stamp.size()); ++row)
        for (int col = 0; col < int(stamp[row].size()); ++col) {
            const char ink = stamp[row][col];
            const int gx = x + col, gy = y + row;
            if (ink != '.' && gx >= 0 && gx < GlyphSize && gy >= 0 && gy < GlyphSize)
                glyph[gy][gx] = ink;
        }
}

void Box(CGlyph &glyph, int x, int y, int w, int h, char edge, char fill)
{
    for (int gy = y; gy < y + h; ++gy)
        for (int gx = x; gx < x + w; ++gx) {
            if (gx < 0 || gx >= GlyphSize || gy < 0 || gy >= GlyphSize)
                continue;
            const bool border = gx == x || gx == x + w - 1 || gy == y || gy == y + h - 1;
            if (border)
                glyph[gy][gx] = edge;
            else if (fill)
                glyph[gy][gx] = fill;
        }
}

void Window(CGlyph &glyph, int x, int y, int w, int h)
{
    Box(glyph, x, y, w, h, 'k', 'p');
    for (int gx = x + 1; gx < x + w - 1; ++gx)
        if (gx >= 0 && gx < GlyphSize && y + 1 < GlyphSize)
            glyph[y + 1][gx] = 'B';
}

void Outline(CGlyph &glyph, char inside, char edge)
{
    const CGlyph before = glyph;
    auto isInside = [&](int x, int y) {
        return x >= 0 && x < GlyphSize && y >= 0 && y < GlyphSize && before[y][x] == inside;
    };
    for (int y = 0; y < GlyphSize; ++y)
        for (int x = 0; x < GlyphSize; ++x)
            if (before[y][x] == '.' && (isInside(x - 1, y) || isInside(x + 1, y) ||
                                        isInside(x, y - 1) || isInside(x, y + 1)))
                glyph[y][x] = edge;
}

void Paint(QPainter &painter, int x, int y, const CGlyph &glyph, bool highColour, int rows)
{
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < GlyphSize; ++col) {
            const char ink = glyph[row][col];
            if (ink != '.')
                painter.fillRect(x + col, y + row, 1, 1,
                                 QColor::fromRgb(InkColour(ink, highColour)));
        }
}

QImage ToVga(const QImage &image, bool alpha)
{
    QList<QRgb> table(VgaColours.begin(), VgaColours.end());
    if (alpha)
        table.append(qRgba(0, 0, 0, 0));
    QImage indexed(image.size(), QImage::Format_Indexed8);
    indexed.setColorTable(table);
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x) {
            const QRgb pixel = source.pixel(x, y);
            if (alpha && qAlpha(pixel) < 128) {
                indexed.setPixel(x, y, 16);
                continue;
            }
            const qsizetype index = table.indexOf(pixel | 0xff000000);
            if (index < 0 || index > 15) {
                std::fprintf(stderr, "colour %08x at %d,%d is not a classic colour\n", pixel, x, y);
                std::abort();
            }
            indexed.setPixel(x, y, uint(index));
        }
    return indexed;
}
