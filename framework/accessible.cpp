#include "framework/accessible.h"

#include <QAccessibleWidget>
#include <QLayout>
#include <QList>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace {

// A widget whose children, for a screen reader, are the widgets Items() lists, in its order.
class CAccessibleItems : public QAccessibleWidget
{
public:
    using QAccessibleWidget::QAccessibleWidget;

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
    virtual QList<QWidget *> Items() const = 0;
};

// Qt's toolbar interface lists every child widget, hidden or not, in the order they were
// made: a rebuilt toolbar would announce its old buttons until they are deleted and put
// buttons added early (such as the customise button) first.
class CAccessibleToolBar : public CAccessibleItems
{
public:
    explicit CAccessibleToolBar(QToolBar *toolbar)
        : CAccessibleItems(toolbar, QAccessible::ToolBar)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        // The title of the moment: user toolbars are renamed.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->windowTitle();
        return QAccessibleWidget::text(t);
    }

private:
    QList<QWidget *> Items() const override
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

// One tab of a tab bar: named after its text, pressed to make it current.
class CAccessibleTab : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    CAccessibleTab(QTabBar *tabs, int index)
        : m_tabs(tabs)
        , m_index(index)
    {
    }

    bool isValid() const override { return m_tabs && m_index < m_tabs->count(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_tabs ? m_tabs->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_tabs ? QAccessible::queryAccessibleInterface(m_tabs.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name) {
            // The text without its access-key marker ("&&" is one '&').
            QString name = m_tabs->tabText(m_index);
            for (qsizetype i = 0; i < name.size(); ++i) {
                if (name[i] == QLatin1Char('&'))
                    name.remove(i, 1);
            }
            return name;
        }
        if (t == QAccessible::Description)
            return m_tabs->tabToolTip(m_index);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override { return QAccessible::PageTab; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.selected = m_tabs->currentIndex() == m_index;
        state.invisible = !m_tabs->isVisible() || m_tabs->tabRect(m_index).isEmpty();
        state.offscreen = !m_tabs->rect().intersects(m_tabs->tabRect(m_index));
        return state;
    }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect tab = m_tabs->tabRect(m_index);
        return QRect(m_tabs->mapToGlobal(tab.topLeft()), tab.size());
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface
                   ? static_cast<QAccessibleActionInterface *>(this)
                   : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (isValid() && name == pressAction())
            m_tabs->setCurrentIndex(m_index);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    int Index() const { return m_index; }

private:
    QPointer<QTabBar> m_tabs;
    int m_index;
};

// A tab bar lists its tabs, then the scroll buttons it shows. Qt's own lists both scroll
// buttons whether they are shown or not.
class CAccessibleTabBar : public QAccessibleWidget
{
public:
    explicit CAccessibleTabBar(QTabBar *tabs)
        : QAccessibleWidget(tabs, QAccessible::PageTabList)
    {
    }

    ~CAccessibleTabBar() override
    {
        for (QAccessible::Id id : std::as_const(m_tabs))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return TabBar()->count() + int(Buttons().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const int tabs = TabBar()->count();
        if (index < 0)
            return nullptr;
        if (index < tabs) {
            if (index >= m_tabs.size() || !QAccessible::accessibleInterface(m_tabs[index])) {
                m_tabs.resize(std::max<qsizetype>(m_tabs.size(), index + 1));
                m_tabs[index] =
                    QAccessible::registerAccessibleInterface(new CAccessibleTab(TabBar(), index));
            }
            return QAccessible::accessibleInterface(m_tabs[index]);
        }
        const QList<QWidget *> buttons = Buttons();
        return index - tabs < buttons.size()
                   ? QAccessible::queryAccessibleInterface(buttons[index - tabs])
                   : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (const auto *tab = dynamic_cast<const CAccessibleTab *>(child))
            return tab->Index() < TabBar()->count() ? tab->Index() : -1;
        const qsizetype at = Buttons().indexOf(qobject_cast<QWidget *>(child->object()));
        return at < 0 ? -1 : TabBar()->count() + int(at);
    }

private:
    QTabBar *TabBar() const { return static_cast<QTabBar *>(widget()); }

    QList<QWidget *> Buttons() const
    {
        QList<QWidget *> buttons;
        for (QToolButton *button :
             TabBar()->findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!button->isHidden())
                buttons.append(button);
        }
        return buttons;
    }

    // The registered interfaces of the tabs by index, made as they are asked for.
    mutable QList<QAccessible::Id> m_tabs;
};

// Qt's document-area interface lists the document windows alone: in the tabbed view the
// tab bar, through which the user picks a window, was missing from the tree. This one
// lists the tab bar first (its tabs are named after the windows' titles), then the windows.
class CAccessibleMdiArea : public CAccessibleItems
{
public:
    explicit CAccessibleMdiArea(QMdiArea *area)
        : CAccessibleItems(area, QAccessible::LayeredPane)
    {
    }

private:
    QList<QWidget *> Items() const override
    {
        const auto *area = static_cast<const QMdiArea *>(widget());
        QList<QWidget *> items;
        if (area->viewMode() == QMdiArea::TabbedView) {
            auto *tabs = area->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly);
            if (tabs && !tabs->isHidden() && tabs->count() > 0)
                items.append(tabs);
        }
        for (QMdiSubWindow *window : area->subWindowList())
            items.append(window);
        return items;
    }
};

QAccessibleInterface *MdiAreaFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QMdiArea") && qobject_cast<QMdiArea *>(object))
        return new CAccessibleMdiArea(static_cast<QMdiArea *>(object));
    // The tab bar of a document area; other tab bars keep Qt's interface.
    if (className == QLatin1String("QTabBar") && qobject_cast<QMdiArea *>(object->parent()))
        return new CAccessibleTabBar(static_cast<QTabBar *>(object));
    return nullptr;
}

} // namespace

void InstallDocumentAreaAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(MdiAreaFactory);
        return true;
    }();
    (void)installed;
}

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
