#pragma once

#include "framework/richedit.h"

class QFont;
class QMenu;

/// The view of every chat window: the conversation as rich text that the user
/// can select, copy, cut, paste into and type in. Incoming lines are inserted at
/// the current selection. User-interface thread only.
class CPalaverView : public CRichEditView
{
    Q_OBJECT

public:
    explicit CPalaverView(QWidget *parent = nullptr);

    /// The font of the conversation: a monospaced family with Latin and Japanese glyphs
    /// of its own (Noto Sans Mono CJK JP, or the first of a few like it that is installed;
    /// the system's fixed font without any), at base's size. A line in Japanese then keeps
    /// the metrics of the lines in Latin, and the padded address column stays aligned.
    static QFont ConversationFont(const QFont &base);

    void OnInitialUpdate() override;

    /// The edit context menu (cut, copy, paste, select all) acting on this view.
    QMenu *CreateEditMenu(QWidget *parent);
    /// The view's context menu: the edit menu, and in a client window below it the
    /// reconnect command, enabled once the window's connection has ended.
    QMenu *CreateContextMenu(QWidget *parent);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
};
