#pragma once

#include <QColor>
#include <QMainWindow>
#include <QPointer>

#include <functional>

class CDocument;
class CMDIChildWndEx;
class QMdiArea;
class QMdiSubWindow;
class QTabBar;

/// A main window whose document area shows the document windows as movable tabs;
/// the current tab alone carries a close button. Its title is the application title
/// with the active document's title added. User-interface thread only.
class CMDIFrameWndEx : public QMainWindow
{
    Q_OBJECT

public:
    explicit CMDIFrameWndEx(QWidget *parent = nullptr);
    ~CMDIFrameWndEx() override;

    /// The frame of the focused document window, or null when there is none.
    CMDIChildWndEx *GetActiveFrame() const;
    /// The document of the focused document window, or null.
    CDocument *GetActiveDocument() const;

    void AddChildFrame(CMDIChildWndEx *frame, bool makeVisible);
    /// Makes the document window step places on in the area's order (the tabs' order, as
    /// they were moved) current, wrapping round at either end: Ctrl+Tab steps 1 and
    /// Ctrl+Shift+Tab -1, through every window, wherever the focus is in the main window.
    void ActivateNextFrame(int step);
    QMdiArea *MdiArea() const { return m_mdiArea; }
    QList<CMDIChildWndEx *> ChildFrames() const;

    void SetAppTitle(const QString &title);

    /// Lines arrived in frame: unless it is the current tab, its tab adds them to the count
    /// of unread lines it shows after the title, "title (3)", until it becomes current.
    /// The window's own title stays as it is.
    void NoteNewLines(CMDIChildWndEx *frame, int lines);

    /// The tab bar of the document area; null while it shows sub-windows instead of tabs.
    QTabBar *TabBar() const;
    /// Gives every tab a colour of its own: colour(index, current) is multiplied into
    /// the tab as the style drew it, so that the style's shading, frame and text stay
    /// and white turns into that colour. An invalid colour (or no function) leaves a
    /// tab as drawn.
    void SetTabColours(std::function<QColor(int index, bool current)> colour);

signals:
    /// The active document window changed (or its title did).
    void ActiveFrameChanged(CMDIChildWndEx *frame);
    /// A document window joined the document area.
    void ChildFrameAdded(CMDIChildWndEx *frame);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateWindowKeys();
    void OnSubWindowActivated(QMdiSubWindow *window);
    void UpdateFrameTitle();
    void WatchTabBar();
    QTabBar *WatchedTabBar() const;
    void PlaceCloseButton();
    void UpdateTabText(CMDIChildWndEx *frame);
    void PaintTabColours(QTabBar *tabs, const QRegion &region) const;

    QMdiArea *m_mdiArea;
    QString m_appTitle;
    // The area's tab bar, and whether it is still there: the area deletes it when it leaves
    // tabs, and a guard of the tab bar's own type would downcast an object half destroyed.
    QTabBar *m_tabBar = nullptr;
    QPointer<QObject> m_tabBarAlive;
    std::function<QColor(int, bool)> m_tabColour;
};
