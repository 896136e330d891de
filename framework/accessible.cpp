#include "framework/accessible.h"

#include <QAccessibleWidget>
#include <QLayout>
#include <QList>
#include <QToolBar>
#include <QToolButton>

namespace {

// Qt's toolbar interface lists every child widget, hidden or not, in the order they were
// made: a rebuilt toolbar would announce its old buttons until they are deleted and put
// buttons added early (such as the customise button) first.
class CAccessibleToolBar : public QAccessibleWidget
{
public:
    explicit CAccessibleToolBar(QToolBar *toolbar)
        : QAccessibleWidget(toolbar, QAccessible::ToolBar)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        // The title of the moment: user toolbars are renamed.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->windowTitle();
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return int(Items().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> items = Items();
        if (index < 0 || index >= items.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(items[index]);
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        return int(Items().indexOf(qobject_cast<QWidget *>(child->object())));
    }

private:
    QList<QWidget *> Items() const
    {
        const auto *toolbar = static_cast<const QToolBar *>(widget());
        QList<QWidget *> items;
        if (toolbar->isHidden())
            return items;
        const auto shown = [&items](QWidget *item) {
            return item && !item->isHidden() && !item->isWindow() && !items.contains(item);
        };
        for (QAction *action : toolbar->actions()) {
            if (QWidget *item = toolbar->widgetForAction(action); shown(item))
                items.append(item);
        }
        for (QObject *child : toolbar->children()) {
            if (auto *item = qobject_cast<QWidget *>(child); shown(item))
                items.append(item);
        }
        return items;
    }
};

QAccessibleInterface *ToolBarFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QToolBar") && qobject_cast<QToolBar *>(object))
        return new CAccessibleToolBar(static_cast<QToolBar *>(object));
    // Qt makes its separators plain panes, which a screen reader announces as nameless.
    if (className == QLatin1String("QToolBarSeparator") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Separator);
    return nullptr;
}

} // namespace

void InstallToolBarAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(ToolBarFactory);
        return true;
    }();
    (void)installed;
}

void MakeToolBarExtensionAccessible(QToolBar *toolbar, const QString &name)
{
    auto *extension = toolbar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"),
                                                        Qt::FindDirectChildrenOnly);
    QLayout *layout = toolbar->layout();
    if (!extension || !layout)
        return;
    extension->setAccessibleName(name);
    // A click opens the toolbar through the layout's slot, which also keeps the button
    // checked while the toolbar is open; a toggle alone is passed on to the same slot,
    // which does nothing when the toolbar already is as asked.
    QObject::connect(extension, &QAbstractButton::toggled, layout, [layout](bool open) {
        QMetaObject::invokeMethod(layout, "setExpanded", Q_ARG(bool, open));
    });
}
