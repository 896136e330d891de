#pragma once

#include "shell/framework/richedit.h"

class QMenu;

/// The view of every chat window: the conversation as rich text that the user
/// can select, copy, cut, paste into and type in. Incoming lines are inserted at
/// the current selection. User-interface thread only.
class CPalaverView : public CRichEditView
{
    Q_OBJECT

public:
    explicit CPalaverView(QWidget *parent = nullptr);

    void OnInitialUpdate() override;

    /// The standard print dialog, then the conversation with half-inch margins.
    void OnFilePrint();
    /// Print preview of the conversation.
    void OnFilePrintPreview();

    /// The edit context menu (cut, copy, paste, select all) acting on this view.
    QMenu *CreateEditMenu(QWidget *parent);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
};
