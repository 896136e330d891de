#include "shell/childframe.h"

CChildFrame::CChildFrame() = default;
