#include "framework/dockpane.h"

CDockablePane::CDockablePane(QWidget *parent)
    : QDockWidget(parent)
{
}

bool CDockablePane::Create(
    const QString &caption, QWidget *parent, const QSize &size, int id, const QString &objectName)
{
    m_id = id;
    m_initialSize = size;
    setParent(parent);
    setWindowTitle(caption);
    setObjectName(objectName);
    setAllowedAreas(Qt::AllDockWidgetAreas);
    setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable |
                QDockWidget::DockWidgetClosable);
    return true;
}

QSize CDockablePane::sizeHint() const
{
    return m_initialSize.isValid() ? m_initialSize : QDockWidget::sizeHint();
}

void CDockablePane::resizeEvent(QResizeEvent *event)
{
    QDockWidget::resizeEvent(event);
    AdjustLayout();
}
