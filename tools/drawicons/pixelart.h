#pragma once

// 16x16 pixel art written as rows of ink letters, with the two palettes that
// turn it into the high-colour and the 16-colour images.

#include <QImage>
#include <QPainter>
#include <QRgb>

#include <array>
#include <string>
#include <vector>

constexpr int GlyphSize = 16;

/// 16 rows of 16 ink letters; '.' is transparent.
using CGlyph = std::array<std::string, GlyphSize>;

/// A stamp: a small piece of pixel art of any size, '.' transparent.
using CStamp = std::vector<std::string>;

/// The classic 16-colour palette; magenta (index 13) is the strips' key colour
/// and no ink maps to it.
extern const std::array<QRgb, 16> VgaColours;
constexpr QRgb KeyColour = 0xffff00ff;

/// Main thread. The colour of ink `ink` in the high-colour or 16-colour palette;
/// aborts on an unknown letter so that a typo in the art cannot go unnoticed.
QRgb InkColour(char ink, bool highColour);

/// Main thread. An empty glyph.
CGlyph Blank();

/// Main thread. Builds a glyph from rows, checking that there are 16 rows of 16 letters.
CGlyph Rows(std::initializer_list<const char *> rows);

/// Main thread. Copies the non-transparent letters of `stamp` onto `glyph` at x, y
/// (clipped at the glyph's edges).
void Stamp(CGlyph &glyph, int x, int y, const CStamp &stamp);

/// Main thread. A rectangle with a one-pixel `edge`; `fill` '\0' leaves the inside alone.
void Box(CGlyph &glyph, int x, int y, int w, int h, char edge, char fill);

/// Main thread. A small window: outline, a title bar of ink 'B', a paper body.
void Window(CGlyph &glyph, int x, int y, int w, int h);

/// Main thread. Gives every transparent pixel next to an `inside` pixel the ink `edge`.
void Outline(CGlyph &glyph, char inside, char edge);

/// Main thread. Paints the first `rows` rows of `glyph` at x, y, one pixel per ink
/// letter; transparent pixels are left as they are.
void Paint(
    QPainter &painter, int x, int y, const CGlyph &glyph, bool highColour, int rows = GlyphSize);

/// Main thread. `image` in 8-bit indexed form with the 16 classic colours (plus a
/// transparent entry when `alpha`); every colour must already be one of them.
QImage ToVga(const QImage &image, bool alpha);
