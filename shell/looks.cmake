include_guard(GLOBAL)
# The nine application looks: Qt styles, palettes and bar style sheets. Needs only
# the command identifiers of res/resource.h, not the resource library itself.
add_library(palaver_looks STATIC
    ${CMAKE_CURRENT_LIST_DIR}/looks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/looks.h)
palaver_target_defaults(palaver_looks)
target_link_libraries(palaver_looks PUBLIC Qt6::Widgets)
