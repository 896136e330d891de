#pragma once

#include "framework/mdiframe.h"
#include "shell/customize.h"
#include "shell/searchwnd.h"

#include <QPointer>

#include <array>

class CCommandTable;
class CNotifier;
class CSayWnd;
class CToolbarDrag;
class CToolbarModel;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;

/// The program's main window: the tabbed chat windows, the menu bar, the standard
/// toolbar, the status bar, the say pane docked on the right, the nine looks and
/// toolbar customisation. User-interface thread only.
class CMainFrame : public CMDIFrameWndEx
{
    Q_OBJECT

public:
    /// Reads the application look from the profile.
    CMainFrame();
    ~CMainFrame() override;

    /// Builds the bars and panes and restores the saved workspace; false if a bar
    /// or pane could not be created.
    bool LoadFrame();

    CCommandTable *Commands() const { return m_commands; }
    CSayWnd *SayWnd() const { return m_wndSayWnd; }
    QToolBar *StandardToolBar() const { return m_wndToolBar; }
    CToolbarModel *ToolbarModel() const { return m_toolbars; }
    /// Command 126: shows the customisation dialog, modeless; it deletes itself when
    /// closed. Brings an open one to the front instead.
    void ShowCustomizeDialog();
    /// The open customisation dialog, or null.
    CCustomizeDlg *CustomizeDialog() const { return m_customizeDlg; }
    /// Command ID_VIEW_SEARCH_HISTORY: shows the search window, made on first use; brings it
    /// to the front when it is open.
    void ShowSearchWindow();
    /// The search window, or null before it was first shown.
    CSearchWnd *SearchWindow() const { return m_searchWnd; }
    /// The desktop notifications of the client windows' lines.
    CNotifier *Notifier() const { return m_notifier; }

    /// Switches the look (210-218; other values: the Office 2007 look, style kept)
    /// and writes it to the profile as "ApplicationLook".
    void OnApplicationLook(int id);

    /// The recent-file list changed: rebuild its menu entries.
    void UpdateRecentFiles();

    /// Writes the workspace state (bars, panes, toolbars, geometry) to the profile.
    void SaveWorkspace() const;

    /// The toolbars and panes with their show/hide marks, then "カスタマイズ...":
    /// the right-click menu of the bars and docking areas.
    QMenu *createPopupMenu() override;

protected:
    /// Closes every chat window, then saves the workspace.
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateActions();
    bool CreateMenuBar();
    bool CreateToolBar();
    bool CreateStatusBar();
    bool CreateDockingWindows();
    void CreateDocumentMenuButton();
    void PlaceDocumentMenuButton();
    void RestoreWorkspace();

    void FillToolbarsMenu(QMenu *menu);
    void FillWindowsMenu(QMenu *menu);
    void UpdateIndicators();
    void WatchLines(CMDIChildWndEx *frame);

    CCommandTable *m_commands = nullptr;
    QToolBar *m_wndToolBar = nullptr;
    CSayWnd *m_wndSayWnd = nullptr;
    CToolbarModel *m_toolbars = nullptr;
    CToolbarDrag *m_toolbarDrag = nullptr;
    QPointer<CCustomizeDlg> m_customizeDlg;
    QPointer<CSearchWnd> m_searchWnd;
    QLabel *m_idleText = nullptr;
    std::array<QLabel *, 3> m_indicators{};
    QMenu *m_fileMenu = nullptr;
    QAction *m_recentPlaceholder = nullptr;
    QList<QAction *> m_recentActions;
    QToolButton *m_documentMenuButton = nullptr;
    CNotifier *m_notifier;
};
