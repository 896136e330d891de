#include "shell/toolbardrag.h"

#include "shell/toolbarmodel.h"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolBar>

#include <utility>

CToolbarDrag::CToolbarDrag(CToolbarModel *model, std::function<bool()> customising)
    : QObject(model)
    , m_model(model)
    , m_customising(std::move(customising))
{
    for (QToolBar *toolbar : model->Toolbars())
        Watch(toolbar);
    connect(model, &CToolbarModel::ButtonsRebuilt, this, &CToolbarDrag::Watch);
}

void CToolbarDrag::Watch(QToolBar *toolbar)
{
    toolbar->setAcceptDrops(true);
    toolbar->installEventFilter(this);
    for (QAction *action : toolbar->actions()) {
        if (QWidget *widget = toolbar->widgetForAction(action))
            widget->installEventFilter(this);
    }
}

bool CToolbarDrag::IsOurs(const QToolBar *toolbar) const
{
    return m_model->ControlId(toolbar) != 0;
}

int CToolbarDrag::ButtonCount(const QToolBar *toolbar) const
{
    return int(m_model->Buttons(toolbar).size());
}

bool CToolbarDrag::eventFilter(QObject *watched, QEvent *event)
{
    if (auto *toolbar = qobject_cast<QToolBar *>(watched)) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            return OnToolbarDragEvent(toolbar, event);
        default:
            return false;
        }
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        if (watched->isWidgetType())
            return OnButtonMouseEvent(static_cast<QWidget *>(watched), event);
        return false;
    default:
        return false;
    }
}

bool CToolbarDrag::OnButtonMouseEvent(QWidget *button, QEvent *event)
{
    auto *toolbar = qobject_cast<QToolBar *>(button->parentWidget());
    if (!IsOurs(toolbar))
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (mouse->button() != Qt::LeftButton ||
            (!(mouse->modifiers() & Qt::AltModifier) && !m_customising()))
            return false;
        int index = -1;
        for (int i = 0; i < ButtonCount(toolbar); ++i) {
            if (toolbar->widgetForAction(m_model->ButtonAction(toolbar, i)) == button)
                index = i;
        }
        if (index < 0)
            return false; // the customise button keeps its click
        m_drag = CDrag();
        m_drag.m_toolbar = toolbar;
        m_drag.m_index = index;
        m_drag.m_start = mouse->globalPosition().toPoint();
        m_drag.m_copy = mouse->modifiers() & Qt::ControlModifier;
        return true;
    }
    case QEvent::MouseMove:
        if (m_drag.m_toolbar != toolbar || m_drag.m_dragging)
            return false;
        if (!(mouse->buttons() & Qt::LeftButton)) {
            m_drag = CDrag();
            return false;
        }
        if ((mouse->globalPosition().toPoint() - m_drag.m_start).manhattanLength() >=
            QApplication::startDragDistance())
            StartDrag(button);
        return true;
    case QEvent::MouseButtonRelease: {
        if (m_drag.m_toolbar != toolbar || m_drag.m_dragging)
            return false;
        const int index = m_drag.m_index;
        m_drag = CDrag();
        if (m_customising())
            emit ButtonPicked(toolbar, index);
        return true;
    }
    default:
        return false;
    }
}

void CToolbarDrag::StartDrag(QWidget *button)
{
    m_drag.m_dragging = true;
    auto *mime = new QMimeData;
    mime->setData(QLatin1String(ButtonMime), QByteArray());
    auto *drag = new QDrag(button);
    drag->setMimeData(mime);
    drag->setPixmap(button->grab());
    // Beside the pointer, so that the drop marker under it stays visible.
    drag->setHotSpot(QPoint(-6, -6));
    // The toolbars only note where the button was dropped: changing them now would
    // delete the button that the drag belongs to while the drag still runs.
    const Qt::DropAction result = drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    HideDropMarker();
    const CDrag done = m_drag;
    m_drag = CDrag();
    if (done.m_dropToolbar) {
        m_model->MoveButton(done.m_toolbar, done.m_index, done.m_dropToolbar, done.m_dropIndex,
                            done.m_copy);
    } else if (result == Qt::IgnoreAction && !done.m_copy && done.m_dropIndex < 0 &&
               !(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier)) {
        // Dropped off every toolbar.
        m_model->RemoveButton(done.m_toolbar, done.m_index);
    }
}

bool CToolbarDrag::OnToolbarDragEvent(QToolBar *toolbar, QEvent *event)
{
    if (!IsOurs(toolbar))
        return false;
    if (event->type() == QEvent::DragLeave) {
        HideDropMarker();
        return true;
    }
    auto *drop = static_cast<QDropEvent *>(event);
    const bool button = m_drag.m_dragging && drop->mimeData()->hasFormat(QLatin1String(ButtonMime));
    const bool command = drop->mimeData()->hasFormat(QLatin1String(CommandMime));
    if (!button && !command)
        return false;
    QRect marker;
    const int index = DropIndex(toolbar, drop->position().toPoint(), &marker);
    // Alt makes the platform propose a copy, so Ctrl alone tells a copy from a move.
    const bool copy = command || (drop->modifiers() & Qt::ControlModifier);
    drop->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
    drop->accept();

    if (event->type() != QEvent::Drop) {
        if (!m_dropMarker || m_dropMarker->parentWidget() != toolbar) {
            delete m_dropMarker;
            m_dropMarker = new QWidget(toolbar);
            m_dropMarker->setObjectName(QStringLiteral("DropMarker"));
            // A style sheet of its own, since the looks' style sheets paint toolbar children.
            m_dropMarker->setAttribute(Qt::WA_StyledBackground);
            m_dropMarker->setStyleSheet(QStringLiteral("background: palette(window-text);"));
        }
        m_dropMarker->setGeometry(marker);
        m_dropMarker->show();
        m_dropMarker->raise();
        return true;
    }

    HideDropMarker();
    if (button) {
        // Dropped on a toolbar: moved there, or kept where it was when that toolbar
        // cannot hold it, but never removed.
        m_drag.m_dropIndex = index;
        m_drag.m_dropToolbar = toolbar;
        m_drag.m_copy = copy;
    } else {
        m_model->InsertButton(toolbar, index,
                              drop->mimeData()->data(QLatin1String(CommandMime)).toInt());
    }
    return true;
}

int CToolbarDrag::DropIndex(QToolBar *toolbar, const QPoint &pos, QRect *marker) const
{
    const int count = IsOurs(toolbar) ? ButtonCount(toolbar) : 0;
    const bool horizontal = toolbar->orientation() == Qt::Horizontal;
    QRect last;
    for (int i = 0; i < count; ++i) {
        QWidget *widget = toolbar->widgetForAction(m_model->ButtonAction(toolbar, i));
        if (!widget || !widget->isVisibleTo(toolbar))
            continue;
        const QRect g = widget->geometry();
        if (horizontal ? pos.x() < g.center().x() : pos.y() < g.center().y()) {
            *marker = horizontal ? QRect(g.left() - 1, g.top(), 2, g.height())
                                 : QRect(g.left(), g.top() - 1, g.width(), 2);
            return i;
        }
        last = g;
    }
    if (last.isNull()) {
        const QRect area = toolbar->contentsRect();
        *marker = horizontal ? QRect(area.left() + 12, area.top() + 2, 2, area.height() - 4)
                             : QRect(area.left() + 2, area.top() + 12, area.width() - 4, 2);
    } else {
        *marker = horizontal ? QRect(last.right(), last.top(), 2, last.height())
                             : QRect(last.left(), last.bottom(), last.width(), 2);
    }
    return count;
}

void CToolbarDrag::HideDropMarker()
{
    if (m_dropMarker)
        m_dropMarker->hide();
}
