#pragma once

#include "pixelart.h"

#include <vector>

/// Main thread. The standard toolbar's images: New, Open, Save, Cut, Copy, Paste,
/// Print, About. Each keeps its last row empty, since the 16-colour strip is 15 rows high.
std::vector<CGlyph> ToolBarGlyphs();

/// Main thread. The 29 images of the menu-image strip. The first eight are the menu-image
/// toolbar's: window manager, cascade, tile, macro, sort alphabetically, sort by type,
/// sort by access, group by type. The rest are spare images offered for customisation.
std::vector<CGlyph> MenuGlyphs();

/// Main thread. The 16-pixel application mark.
CGlyph AppGlyph();

/// Main thread. The 16-pixel say-pane image.
CGlyph SayGlyph();
