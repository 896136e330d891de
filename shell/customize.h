#pragma once

#include "res/settings.h"
#include "shell/toolbarmodel.h"

#include <QDialog>

class CCommandTable;
class QComboBox;
class QLabel;
class QListWidget;
class QMainWindow;
class QPushButton;
class QTabWidget;
class QToolBar;
class QWidget;

/// The options of the customisation dialog's options page, as the profile keeps them
/// (Settings::COptions): drop shadows under the menus, text labels under the toolbar
/// buttons' images, and how menus open (at once, sliding or fading in).
struct CCustomizeOptions : Settings::COptions
{
    /// User-interface thread. The stored options; defaults for what is missing or invalid.
    static CCustomizeOptions Load();
    /// User-interface thread.
    void Save() const;
    /// User-interface thread. Puts the options into effect: the shadows for every menu,
    /// the text labels for every toolbar of frame, the animation for every menu.
    void Apply(QMainWindow *frame) const;
};

/// User-interface thread. The customisation dialog: toolbars shown, created, renamed,
/// deleted and reset on one page; commands put on them, ordered and given user images on
/// another; the options on the third. It follows every change of the toolbar model, and
/// deletes itself when closed.
class CCustomizeDlg : public QDialog
{
public:
    CCustomizeDlg(CToolbarModel *model, CCommandTable *commands, QWidget *parent);

    /// Shows the buttons of toolbar on the commands page, button index selected.
    void SelectButton(QToolBar *toolbar, int index);
    /// A button clicked on a toolbar while the dialog is open: the commands page, with
    /// the button selected.
    void PickButton(QToolBar *toolbar, int index);

private:
    QWidget *CreateToolbarsPage();
    QWidget *CreateCommandsPage();
    QWidget *CreateOptionsPage();
    void Refresh();
    void RefreshToolbarList();
    void RefreshTargets();
    void RefreshButtonList(int select);
    void RefreshImages();
    void UpdateToolbarButtons();
    void UpdateCommandButtons();

    QToolBar *SelectedToolbar() const;
    QToolBar *TargetToolbar() const;
    int SelectedCommand() const;

    void OnNewToolbar();
    void OnRenameToolbar();
    void OnDeleteToolbar();
    void OnResetToolbar();
    void OnAddCommand();
    void OnRemoveButton();
    void OnMoveButton(int delta);
    void OnInsertSeparator();
    void OnImageChosen(int image);

    CToolbarModel *m_model;
    CCommandTable *m_commands;
    QTabWidget *m_tabs = nullptr;

    QListWidget *m_toolbarList = nullptr;
    QPushButton *m_newButton = nullptr;
    QPushButton *m_renameButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_resetButton = nullptr;

    QListWidget *m_commandList = nullptr;
    QComboBox *m_targetCombo = nullptr;
    QListWidget *m_buttonList = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_removeButton = nullptr;
    QPushButton *m_upButton = nullptr;
    QPushButton *m_downButton = nullptr;
    QPushButton *m_separatorButton = nullptr;
    QListWidget *m_imageList = nullptr;
    QPushButton *m_defaultImageButton = nullptr;
    QLabel *m_noImages = nullptr;
};
