#pragma once

class QString;
class QToolBar;

/// User-interface thread. From now on a toolbar tells screen readers (through Qt's
/// accessibility bridge) only of what it shows: the buttons, separators and widgets of
/// its actions in the order they stand on it, then any other child it shows, such as the
/// extension button of a toolbar too narrow for all its buttons. Buttons the toolbar
/// keeps hidden (those of invisible actions, those that did not fit, those it replaced
/// and deletes later) are not listed, and a hidden toolbar lists nothing. Its name
/// follows its title, and its separators are told as separators. Toolbars whose
/// interface was made before this call keep Qt's own. Calling it again does nothing more.
void InstallToolBarAccessibility();

/// User-interface thread. From now on the document area of a tabbed frame tells screen
/// readers of its tab bar, and so of a tab for each document window by its title, before
/// the windows themselves. Areas whose interface was made before keep Qt's own. Calling
/// it again does nothing more.
void InstallDocumentAreaAccessibility();

/// User-interface thread. Gives the extension button of toolbar (shown while its buttons do
/// not all fit) a name to be read out, and makes the toggle action that screen readers
/// offer for it open and close the toolbar as a click does: Qt's own only checks and
/// unchecks the button.
void MakeToolBarExtensionAccessible(QToolBar *toolbar, const QString &name);
