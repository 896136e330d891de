# The window-manager dialog and the find and replace dialog of the chat views.
add_library(palaver_dialogs STATIC
    finddlg.cpp finddlg.h
    windowmanager.cpp windowmanager.h)
set_target_properties(palaver_dialogs PROPERTIES AUTOMOC ON)
palaver_target_defaults(palaver_dialogs)
target_link_libraries(palaver_dialogs PUBLIC Qt6::Widgets palaver_shellbase)
