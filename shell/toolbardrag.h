#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>

class CToolbarModel;
class QRect;
class QToolBar;
class QWidget;

/// User-interface thread. Drag and drop on the toolbars of a toolbar model. A button
/// pressed with Alt held down, or without Alt while customising (the customisation dialog
/// is open), is
/// dragged: dropped on a toolbar it moves there (Ctrl: a copy goes there), dropped off
/// every toolbar it is removed. A command dragged from the dialog's command list is put
/// where it is dropped. A click on a button while the dialog is open picks the button
/// instead of running its command.
class CToolbarDrag : public QObject
{
    Q_OBJECT

public:
    /// The data of a dragged button (empty: the drag itself says which button it is) and
    /// of a dragged command (its identifier in decimal).
    static constexpr char ButtonMime[] = "application/x-palaver-toolbar-button";
    static constexpr char CommandMime[] = "application/x-palaver-command";

    /// User-interface thread. Works on the toolbars and buttons of model, its parent, and
    /// watches them from now on; customising says whether the customisation dialog is open.
    CToolbarDrag(CToolbarModel *model, std::function<bool()> customising);

    /// User-interface thread. Takes drops on toolbar and watches each of its buttons;
    /// again whenever the buttons were rebuilt.
    void Watch(QToolBar *toolbar);

signals:
    /// A toolbar button was clicked while customising.
    void ButtonPicked(QToolBar *toolbar, int index);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A button pressed for dragging, and where the drag was dropped.
    struct CDrag
    {
        QPointer<QToolBar> m_toolbar;
        int m_index = -1;
        QPoint m_start;
        bool m_copy = false;
        bool m_dragging = false;
        QPointer<QToolBar> m_dropToolbar;
        int m_dropIndex = -1;
    };

    bool IsOurs(const QToolBar *toolbar) const;
    int ButtonCount(const QToolBar *toolbar) const;
    bool OnButtonMouseEvent(QWidget *button, QEvent *event);
    bool OnToolbarDragEvent(QToolBar *toolbar, QEvent *event);
    int DropIndex(QToolBar *toolbar, const QPoint &pos, QRect *marker) const;
    void StartDrag(QWidget *button);
    void HideDropMarker();

    CToolbarModel *m_model;
    std::function<bool()> m_customising;
    CDrag m_drag;
    QPointer<QWidget> m_dropMarker;
};
