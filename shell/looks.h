#pragma once

#include <QColor>

// The nine application looks (commands 210-218). Each look is one Qt style, one
// palette and a style sheet scoped to the bars: menu bar, menus, tool bars, the
// tab bar of a tabbed QMdiArea, dock widget titles and the status bar.

/// User-interface thread. Applies look `id` to the whole application (style, palette,
/// style sheet). 210-218: the nine looks; any other value: the Office 2007 look with its
/// current style (blue until an Office 2007 look was chosen). Returns true when id was
/// one of 210-218. The background of every existing QMdiArea follows the look as well,
/// since a QMdiArea takes its background brush once, when built. Every visible
/// top-level widget is repainted.
bool ApplyLook(int id);

/// User-interface thread. On: the looks set no widget style of their own, so that one the
/// user asked for (-style NAME, QT_STYLE_OVERRIDE) stays; each look still sets its palette
/// and the style sheet of its bars. Off at start.
void KeepRequestedStyle(bool keep);

/// User-interface thread. The Office 2007 style number in effect (0 blue, 1 black,
/// 2 aqua, 3 silver).
int CurrentOffice2007Style();

/// User-interface thread. Drop shadows under every popup menu, on or off: a strip four
/// pixels wide along the menu's right and bottom edges shows what was beneath the menu
/// darkened, as the menu opens, whatever the window system composites. Off at start.
void SetMenuShadows(bool on);
bool MenuShadows();

/// User-interface thread. The automatic colour of document tab index under look id (other values:
/// the Office 2007 look in effect), laid over the tab by multiplying: neighbouring
/// tabs get clearly different hues, the first the hue of the look's selection
/// colour; the current tab a paler one of its hue, so that it stands out.
QColor AutoTabColour(int id, int index, bool current);

/// Any thread. True for the look commands 210..218.
bool IsLookId(int id);
