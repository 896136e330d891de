#pragma once

#include "framework/mdichild.h"

/// The frame of every chat window, server and client alike: one tab of the main
/// frame's document area holding one chat view.
class CChildFrame : public CMDIChildWndEx
{
    Q_OBJECT

public:
    CChildFrame();
};
