#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>

#include <functional>

class CMDIChildWndEx;
class CMDIFrameWndEx;
class QListWidget;
class QPushButton;

/// The list of the open chat windows with the actions that act on the selected
/// ones: activate, save, close, and the arrangement of the document area (tabs,
/// or overlapping windows cascaded or tiled). Modal. User-interface thread only.
class CWindowManagerDlg : public QDialog
{
    Q_OBJECT

public:
    /// save writes one window's document and returns false when it was not
    /// written (the user cancelled, or writing failed); saving stops there.
    CWindowManagerDlg(CMDIFrameWndEx *frame,
                      std::function<bool(CMDIChildWndEx *)> save,
                      QWidget *parent = nullptr);

    /// The open windows in list order.
    QList<CMDIChildWndEx *> Windows() const;
    /// The windows selected in the list, in list order.
    QList<CMDIChildWndEx *> SelectedWindows() const;
    /// Selects exactly the given windows.
    void SelectWindows(const QList<CMDIChildWndEx *> &windows);

    QListWidget *List() const { return m_list; }
    QPushButton *ActivateButton() const { return m_activate; }
    QPushButton *SaveButton() const { return m_save; }
    QPushButton *CloseButton() const { return m_close; }
    QPushButton *CascadeButton() const { return m_cascade; }
    QPushButton *TileButton() const { return m_tile; }
    QPushButton *TabsButton() const { return m_tabs; }
    QPushButton *OkButton() const { return m_ok; }

    void OnActivate();
    void OnSave();
    void OnCloseWindows();
    void OnCascade();
    void OnTile();
    void OnTabs();

private:
    /// Fills the list from the frame's windows, keeping the selection of those that remain.
    void Refresh(const QList<CMDIChildWndEx *> &selected);
    void UpdateButtons();

    CMDIFrameWndEx *m_frame;
    std::function<bool(CMDIChildWndEx *)> m_saveWindow;
    // Row i of the list shows m_windows[i]; a window closed behind the dialog's back reads null.
    QList<QPointer<CMDIChildWndEx>> m_windows;
    QListWidget *m_list;
    QPushButton *m_activate;
    QPushButton *m_save;
    QPushButton *m_close;
    QPushButton *m_cascade;
    QPushButton *m_tile;
    QPushButton *m_tabs;
    QPushButton *m_ok;
};
