#include "marks.h"

#include <QLinearGradient>
#include <QPainter>
#include <QXmlStreamWriter>

#include <algorithm>
#include <utility>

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

namespace {

// How the application mark is painted on its canvas; the pixel sizes and the
// scalable drawing both read this.
constexpr int Canvas = 256;
constexpr qreal EdgeWidth = 6; // the bubbles' outlines
constexpr qreal GapWidth = 24; // the transparent gap cut around the front bubble

struct CBubbleLook
{
    const char *m_gradient; // the gradient's name in the scalable drawing
    QRgb m_top;
    QRgb m_bottom;
    qreal m_gradientTop;
    qreal m_gradientBottom;
    QRgb m_edge;
};

constexpr CBubbleLook BackLook{"orange", 0xffc24e, 0xee8618, 14, 174, 0xb05a08};
constexpr CBubbleLook FrontLook{"blue", 0x4c96ee, 0x1b5abe, 72, 246, 0x123e8a};

QLinearGradient Gradient(const CBubbleLook &look)
{
    QLinearGradient gradient(0, look.m_gradientTop, 0, look.m_gradientBottom);
    gradient.setColorAt(0, QColor(look.m_top));
    gradient.setColorAt(1, QColor(look.m_bottom));
    return gradient;
}

QPen RoundPen(const QColor &colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

} // namespace

QImage AppMark(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(qreal(size) / Canvas, qreal(size) / Canvas);
    // Hairlines no thinner than one device pixel.
    const qreal pixel = qreal(Canvas) / size;
    const qreal edge = std::max(EdgeWidth, pixel);

    painter.setPen(RoundPen(QColor(BackLook.m_edge), edge));
    painter.setBrush(Gradient(BackLook));
    painter.drawPath(BackBubble());

    // A transparent gap keeps the bubbles apart on any background.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(RoundPen(Qt::black, std::max(GapWidth, 3 * pixel)));
    painter.setBrush(Qt::black);
    painter.drawPath(FrontBubble());
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    painter.setPen(RoundPen(QColor(FrontLook.m_edge), edge));
    painter.setBrush(Gradient(FrontLook));
    painter.drawPath(FrontBubble());

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(LetterP());
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

namespace {

QString Number(qreal value)
{
    // Hundredths of a canvas unit are far below a pixel at any size an icon is shown.
    QString text = QString::number(value, 'f', 2);
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text == u"-0" ? QStringLiteral("0") : text;
}

// `path` as SVG path data, in absolute moves, lines and cubic curves; every
// subpath is closed, as all of the mark's are.
QString PathData(const QPainterPath &path)
{
    QString data;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        switch (element.type) {
        case QPainterPath::MoveToElement:
            data += i == 0 ? QStringLiteral("M") : QStringLiteral("Z M");
            break;
        case QPainterPath::LineToElement:
            data += QStringLiteral(" L");
            break;
        case QPainterPath::CurveToElement:
            data += QStringLiteral(" C");
            break;
        case QPainterPath::CurveToDataElement:
            data += u' ';
            break;
        }
        data += Number(element.x) + u',' + Number(element.y);
    }
    if (!path.isEmpty())
        data += u'Z';
    return data;
}

void WritePath(QXmlStreamWriter &xml, const QPainterPath &path)
{
    if (path.fillRule() == Qt::OddEvenFill)
        xml.writeAttribute("fill-rule", "evenodd");
    xml.writeAttribute("d", PathData(path));
}

void WriteEdge(QXmlStreamWriter &xml, const QColor &colour, qreal width)
{
    xml.writeAttribute("stroke", colour.name());
    xml.writeAttribute("stroke-width", Number(width));
    xml.writeAttribute("stroke-linejoin", "round");
}

QString Url(const char *id)
{
    return QStringLiteral("url(#%1)").arg(QLatin1String(id));
}

} // namespace

QByteArray AppMarkSvg()
{
    const QString size = QString::number(Canvas);
    QByteArray svg;
    QXmlStreamWriter xml(&svg);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument();
    xml.writeComment(" Palaver's application mark: two speech bubbles, the front one with a P. ");
    xml.writeStartElement("svg");
    xml.writeDefaultNamespace("http://www.w3.org/2000/svg");
    xml.writeAttribute("width", size);
    xml.writeAttribute("height", size);
    xml.writeAttribute("viewBox", QStringLiteral("0 0 %1 %1").arg(size));

    xml.writeStartElement("defs");
    for (const CBubbleLook &look : {BackLook, FrontLook}) {
        xml.writeStartElement("linearGradient");
        xml.writeAttribute("id", look.m_gradient);
        xml.writeAttribute("gradientUnits", "userSpaceOnUse");
        xml.writeAttribute("x1", "0");
        xml.writeAttribute("y1", Number(look.m_gradientTop));
        xml.writeAttribute("x2", "0");
        xml.writeAttribute("y2", Number(look.m_gradientBottom));
        for (const auto &[offset, colour] : {std::pair{"0", look.m_top}, {"1", look.m_bottom}}) {
            xml.writeEmptyElement("stop");
            xml.writeAttribute("offset", offset);
            xml.writeAttribute("stop-color", QColor(colour).name());
        }
        xml.writeEndElement();
    }
    xml.writeEmptyElement("path");
    xml.writeAttribute("id", "front");
    WritePath(xml, FrontBubble());
    xml.writeComment(" A transparent gap keeps the bubbles apart on any background. ");
    xml.writeStartElement("mask");
    xml.writeAttribute("id", "gap");
    xml.writeAttribute("maskUnits", "userSpaceOnUse");
    xml.writeAttribute("x", "0");
    xml.writeAttribute("y", "0");
    xml.writeAttribute("width", size);
    xml.writeAttribute("height", size);
    xml.writeEmptyElement("rect");
    xml.writeAttribute("width", size);
    xml.writeAttribute("height", size);
    xml.writeAttribute("fill", "#fff");
    xml.writeEmptyElement("use");
    xml.writeAttribute("href", "#front");
    xml.writeAttribute("fill", "#000");
    WriteEdge(xml, Qt::black, GapWidth);
    xml.writeEndElement(); // mask
    xml.writeEndElement(); // defs

    xml.writeEmptyElement("path");
    xml.writeAttribute("mask", Url("gap"));
    xml.writeAttribute("fill", Url(BackLook.m_gradient));
    WriteEdge(xml, QColor(BackLook.m_edge), EdgeWidth);
    WritePath(xml, BackBubble());
    xml.writeEmptyElement("use");
    xml.writeAttribute("href", "#front");
    xml.writeAttribute("fill", Url(FrontLook.m_gradient));
    WriteEdge(xml, QColor(FrontLook.m_edge), EdgeWidth);
    xml.writeEmptyElement("path");
    xml.writeAttribute("fill", "#fff");
    WritePath(xml, LetterP());
    xml.writeEndDocument();
    return svg;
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
