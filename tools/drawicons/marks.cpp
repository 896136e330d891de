#include "marks.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

QPainterPath FrontBubble()
{
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(12, 72, 176, 136), 40, 40);
    QPainterPath tail;
    tail.moveTo(40, 196);
    tail.lineTo(96, 196);
    tail.lineTo(22, 246);
    tail.closeSubpath();
    return bubble.united(tail).simplified();
}

QPainterPath BackBubble()
{
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(92, 14, 152, 120), 36, 36);
    QPainterPath tail;
    tail.moveTo(180, 124);
    tail.lineTo(224, 124);
    tail.lineTo(238, 174);
    tail.closeSubpath();
    return bubble.united(tail).simplified();
}

QPainterPath LetterP()
{
    // Stem 26 wide; the bowl is a half round of radius 30 on a bar, its counter a
    // small half round of radius 8.
    const qreal x = 62, y = 98;
    QPainterPath p;
    p.moveTo(x, y);
    p.lineTo(x + 52, y);
    p.arcTo(QRectF(x + 22, y, 60, 60), 90, -180);
    p.lineTo(x + 26, y + 60);
    p.lineTo(x + 26, y + 86);
    p.lineTo(x, y + 86);
    p.closeSubpath();
    p.moveTo(x + 26, y + 22);
    p.lineTo(x + 50, y + 22);
    p.arcTo(QRectF(x + 42, y + 22, 16, 16), 90, -180);
    p.lineTo(x + 26, y + 38);
    p.closeSubpath();
    p.setFillRule(Qt::OddEvenFill);
    return p;
}

QImage AppMark(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);
    // Hairlines no thinner than one device pixel.
    const qreal pixel = 256.0 / size;
    const qreal edge = std::max(6.0, pixel);

    QLinearGradient orange(0, 14, 0, 174);
    orange.setColorAt(0, QColor(0xff, 0xc2, 0x4e));
    orange.setColorAt(1, QColor(0xee, 0x86, 0x18));
    painter.setPen(
        QPen(QColor(0xb0, 0x5a, 0x08), edge, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(orange);
    painter.drawPath(BackBubble());

    // A transparent gap keeps the bubbles apart on any background.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(
        QPen(Qt::black, std::max(24.0, 3 * pixel), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::black);
    painter.drawPath(FrontBubble());
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    QLinearGradient blue(0, 72, 0, 246);
    blue.setColorAt(0, QColor(0x4c, 0x96, 0xee));
    blue.setColorAt(1, QColor(0x1b, 0x5a, 0xbe));
    painter.setPen(
        QPen(QColor(0x12, 0x3e, 0x8a), edge, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(blue);
    painter.drawPath(FrontBubble());

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(LetterP());
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage SayMark(int size, bool highColour)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, highColour);
    painter.scale(size / 32.0, size / 32.0);

    const QColor outline = highColour ? QColor(0x1c, 0x46, 0x96) : QColor(0x00, 0x00, 0x80);
    const QColor paper = highColour ? QColor(0xe8, 0xf1, 0xff) : QColor(Qt::white);
    const QColor ink = highColour ? QColor(0x8a, 0x9a, 0xb4) : QColor(0x80, 0x80, 0x80);
    const QColor dark = highColour ? QColor(0x18, 0x18, 0x18) : QColor(Qt::black);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1.5, 2.5, 25, 17), 5, 5);
    QPainterPath tail;
    tail.moveTo(6, 18);
    tail.lineTo(13, 18);
    tail.lineTo(3.5, 27.5);
    tail.closeSubpath();
    painter.setPen(QPen(outline, highColour ? 1.5 : 1.0));
    painter.setBrush(paper);
    painter.drawPath(bubble.united(tail).simplified());

    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRect(QRectF(6, 7, 16, 2));
    painter.drawRect(QRectF(6, 11, 12, 2));
    painter.drawRect(QRectF(6, 15, 7, 2));

    // A pencil laid from the lower right towards the bubble, tip at the bottom left.
    painter.translate(22, 22);
    painter.rotate(-45);
    const QColor body = highColour ? QColor(0xf5, 0xc5, 0x42) : QColor(0xff, 0xff, 0x00);
    const QColor wood = highColour ? QColor(0xf2, 0xd9, 0xa6) : QColor(0x80, 0x80, 0x00);
    const QColor rubber = highColour ? QColor(0xe0, 0x55, 0x50) : QColor(0xff, 0x00, 0x00);
    const QColor band = highColour ? QColor(0xb8, 0xb8, 0xb8) : QColor(0xc0, 0xc0, 0xc0);
    painter.setPen(QPen(dark, highColour ? 1.0 : 1.0));
    painter.setBrush(body);
    painter.drawRect(QRectF(-6, -2.5, 12, 5));
    painter.setBrush(band);
    painter.drawRect(QRectF(6, -2.5, 2, 5));
    painter.setBrush(rubber);
    painter.drawRect(QRectF(8, -2.5, 3, 5));
    QPolygonF tip;
    tip << QPointF(-6, -2.5) << QPointF(-12, 0) << QPointF(-6, 2.5);
    painter.setBrush(wood);
    painter.drawPolygon(tip);
    QPolygonF lead;
    lead << QPointF(-10, -0.85) << QPointF(-12, 0) << QPointF(-10, 0.85);
    painter.setBrush(dark);
    painter.drawPolygon(lead);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}
