#pragma once

// Toolbars as data, and the images their buttons and the menu items carry.

#include <QIcon>

#include <vector>

/// Any thread. The buttons of toolbar `id` in order, 0 for a separator:
/// IDR_MAINFRAME and IDR_MAINFRAME_256 (the standard toolbar, 16-colour and 24-bit
/// images) and IDR_MENU_IMAGES (never shown; it only lends its images to menu items).
/// Empty for any other identifier.
const std::vector<int> &LoadToolBar(int id);

/// Any thread. Index of command `id`'s image in the strip of toolbar `toolBarId`
/// (the count of buttons before it, separators left out); -1 when the toolbar has
/// no button for the command.
int ToolBarImageIndex(int toolBarId, int id);

/// UI thread (needs the GUI application). The image of command `id` from the
/// standard toolbar's or the menu-image toolbar's strip: the 24-bit strips when
/// `highColour` is set, the 16-colour ones otherwise. A null icon for a command
/// that neither toolbar carries.
QIcon CommandIcon(int id, bool highColour = true);
