#pragma once

// Icons and image strips, compiled into the program; tools/drawicons paints them
// at build time.

#include <QIcon>
#include <QImage>

/// UI thread (needs the GUI application). Icon `id`: IDR_MAINFRAME, the application
/// icon at 16, 24, 32, 48 and 256 pixels; IDI_SAY_WND and IDI_SAY_WND_HC, the say-pane
/// icon at 16 and 32 pixels. A null icon for any other identifier.
QIcon LoadIcon(int id);

/// Any thread. Image strip `id` with its key colour made transparent (ARGB32):
/// IDR_MAINFRAME (128 x 15, 16 colours), IDR_MAINFRAME_256 (128 x 16, 24-bit),
/// IDR_MENU_IMAGES (464 x 16, 16 colours), IDB_MENU_IMAGES_24 (464 x 16, 24-bit).
/// A null image for any other identifier.
QImage LoadBitmap(int id);

/// Any thread. Number of 16-pixel-wide images in strip `id`; 0 for an unknown strip.
int BitmapImageCount(int id);

/// UI thread (needs the GUI application). Image `index` of strip `id` as a 16 x 16
/// icon; a null icon when the strip or the index does not exist. The menu-image
/// strips hold spare images after the toolbar's eight, for customisation.
QIcon BitmapIcon(int id, int index);

/// Any thread. Path of the scalable application mark inside the resources (SVG;
/// needs the toolkit's SVG support to be drawn).
QString ScalableIconPath();
