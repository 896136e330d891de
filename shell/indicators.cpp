#include "shell/indicators.h"

#include <QGuiApplication>

#ifdef PALAVER_HAVE_X11
#include <X11/XKBlib.h>
#endif

CLockKeys QueryLockKeys()
{
    CLockKeys keys;
#ifdef PALAVER_HAVE_X11
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return keys;
    const auto lit = [display](const char *name) {
        Bool on = False;
        const Atom atom = XInternAtom(display, name, True);
        return atom != None &&
               XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr) && on;
    };
    keys.m_caps = lit("Caps Lock");
    keys.m_num = lit("Num Lock");
    keys.m_scroll = lit("Scroll Lock");
#endif
    return keys;
}
