#pragma once

// The vector drawings behind the larger icons. The application mark is drawn on a
// 256-unit canvas, both as pixels and as the scalable SVG image.

#include <QByteArray>
#include <QImage>
#include <QPainterPath>

/// Main thread. The front speech bubble with its tail, in canvas units.
QPainterPath FrontBubble();

/// Main thread. The back speech bubble with its tail, in canvas units.
QPainterPath BackBubble();

/// Main thread. The letter P of the mark, its counter cut out (odd-even fill).
QPainterPath LetterP();

/// Main thread. The application mark at `size` pixels, 32-bit with alpha.
QImage AppMark(int size);

/// Main thread. The application mark as an SVG document on its 256-unit canvas: the
/// paths, colours and outlines AppMark paints, with the outlines at their canvas width.
QByteArray AppMarkSvg();

/// Main thread. The say-pane image at `size` pixels: smooth and shaded in high
/// colour, otherwise flat classic colours with hard edges.
QImage SayMark(int size, bool highColour);
