#pragma once

/// The lock keys' states as the windowing system reports them.
struct CLockKeys
{
    bool m_caps = false;
    bool m_num = false;
    bool m_scroll = false;
};

/// User-interface thread. On X11 the keyboard's indicator lights (XKB); elsewhere
/// (offscreen, Wayland without X) nothing is known and all are off.
CLockKeys QueryLockKeys();
