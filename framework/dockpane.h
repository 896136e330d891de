#pragma once

#include <QDockWidget>

/// A pane that docks on any side of the main window, floats, closes and is shown
/// again through its toggle action. User-interface thread only.
class CDockablePane : public QDockWidget
{
    Q_OBJECT

public:
    explicit CDockablePane(QWidget *parent = nullptr);

    /// Names the pane (its object name keeps its place in the saved layout) and
    /// gives it its caption and an initial size.
    bool Create(const QString &caption,
                QWidget *parent,
                const QSize &size,
                int id,
                const QString &objectName);

    int GetDlgCtrlID() const { return m_id; }
    QSize sizeHint() const override;

protected:
    /// Places the pane's controls in its client area.
    virtual void AdjustLayout() {}
    void resizeEvent(QResizeEvent *event) override;

private:
    int m_id = 0;
    QSize m_initialSize;
};
