#include "shell/childframe.h"

#include "res/icons.h"
#include "res/resource.h"

CChildFrame::CChildFrame()
{
    setWindowIcon(LoadIcon(IDR_MAINFRAME));
}
