# Warnings for our own targets only; third-party headers come in as system
# includes and stay quiet.
set(PALAVER_WARNINGS_AS_ERRORS OFF CACHE BOOL "Treat warnings in our code as errors")

function(palaver_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(PALAVER_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PALAVER_SOURCE_ROOT}>)
    # Boost.Asio: no deprecated io_service spellings, no Boost.Bind placeholders in the global namespace.
    target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
endfunction()
