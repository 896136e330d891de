#pragma once

#include "shell/framework/mdiframe.h"

class CSayWnd;

/// The program's main window: the tabbed chat windows, the menu bar and the say
/// pane docked on the right. User-interface thread only.
class CMainFrame : public CMDIFrameWndEx
{
    Q_OBJECT

public:
    CMainFrame();
    ~CMainFrame() override;

    /// Builds the bars and panes; false if one could not be created.
    bool LoadFrame();

    CSayWnd *SayWnd() const { return m_wndSayWnd; }

private:
    bool CreateMenuBar();
    bool CreateDockingWindows();

    CSayWnd *m_wndSayWnd = nullptr;
};
