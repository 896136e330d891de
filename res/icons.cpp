#include "res/icons.h"

#include "res/resource.h"

#include <QPixmap>

// The resource data lives in this static library; registering it explicitly keeps
// the linker from dropping it and works before any static constructor ran.
static void InitPalaverResources()
{
    Q_INIT_RESOURCE(palaver);
}

namespace {

constexpr int ImageWidth = 16;
constexpr QRgb KeyColour = 0xffff00ff; // transparent in the strips

void EnsureResources()
{
    static const bool registered = [] {
        InitPalaverResources();
        return true;
    }();
    (void)registered;
}

QString StripPath(int id)
{
    switch (id) {
    case IDR_MAINFRAME:
        return QStringLiteral(":/res/images/toolbar.png");
    case IDR_MAINFRAME_256:
        return QStringLiteral(":/res/images/toolbar-24.png");
    case IDR_MENU_IMAGES:
        return QStringLiteral(":/res/images/menuimages.png");
    case IDB_MENU_IMAGES_24:
        return QStringLiteral(":/res/images/menuimages-24.png");
    default:
        return QString();
    }
}

QImage ReadStrip(int id)
{
    EnsureResources();
    QImage image(StripPath(id));
    if (image.isNull())
        return image;
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] == KeyColour)
                line[x] = qRgba(0, 0, 0, 0);
    }
    return image;
}

} // namespace

QIcon LoadIcon(int id)
{
    EnsureResources();
    QIcon icon;
    switch (id) {
    case IDR_MAINFRAME:
        for (int size : {16, 24, 32, 48, 256})
            icon.addFile(QStringLiteral(":/res/images/palaver-%1.png").arg(size),
                         QSize(size, size));
        break;
    case IDI_SAY_WND:
        for (int size : {16, 32})
            icon.addFile(QStringLiteral(":/res/images/say-%1.png").arg(size), QSize(size, size));
        break;
    case IDI_SAY_WND_HC:
        for (int size : {16, 32})
            icon.addFile(QStringLiteral(":/res/images/say-hc-%1.png").arg(size), QSize(size, size));
        break;
    default:
        break;
    }
    return icon;
}

QImage LoadBitmap(int id)
{
    // Each strip is decoded once; QImage copies share the pixels.
    static const QImage toolBar = ReadStrip(IDR_MAINFRAME);
    static const QImage toolBar24 = ReadStrip(IDR_MAINFRAME_256);
    static const QImage menuImages = ReadStrip(IDR_MENU_IMAGES);
    static const QImage menuImages24 = ReadStrip(IDB_MENU_IMAGES_24);
    switch (id) {
    case IDR_MAINFRAME:
        return toolBar;
    case IDR_MAINFRAME_256:
        return toolBar24;
    case IDR_MENU_IMAGES:
        return menuImages;
    case IDB_MENU_IMAGES_24:
        return menuImages24;
    default:
        return QImage();
    }
}

int BitmapImageCount(int id)
{
    return LoadBitmap(id).width() / ImageWidth;
}

QIcon BitmapIcon(int id, int index)
{
    const QImage strip = LoadBitmap(id);
    if (index < 0 || index >= strip.width() / ImageWidth)
        return QIcon();
    // The 16-colour toolbar strip is 15 rows high; its images sit at the top of a
    // 16 x 16 square like the others.
    QImage image(ImageWidth, ImageWidth, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    const QImage cell = strip.copy(index * ImageWidth, 0, ImageWidth, strip.height());
    for (int y = 0; y < cell.height(); ++y)
        for (int x = 0; x < ImageWidth; ++x)
            image.setPixel(x, y, cell.pixel(x, y));
    return QIcon(QPixmap::fromImage(image));
}

QString ScalableIconPath()
{
    return QStringLiteral(":/res/images/palaver.svg");
}
