# The Linux program is built with Debian's hardening, as a package Debian builds itself would be:
# the flags dpkg-buildflags gives with every hardening feature on (stack protector,
# _FORTIFY_SOURCE, format checks, read-only relocations bound at start-up; PIE is the compiler's
# default). The package test reads them back with hardening-check.
#
# The build type still sets the optimisation and debug levels, and the folders are mapped by the
# top-level CMakeLists.txt, so those flags are left out; so is -Wdate-time: JUCE writes its build
# date, which follows SOURCE_DATE_EPOCH. _FORTIFY_SOURCE needs the optimiser, so a Debug build
# goes without it. Sanitizer builds look for faults rather than ship, and take none of them.
find_program (ZQ4_DPKG_BUILDFLAGS dpkg-buildflags)

if (NOT ZQ4_DPKG_BUILDFLAGS)
    message (WARNING "No dpkg-buildflags (package dpkg-dev): the program is built without Debian's hardening flags")
    add_link_options ("LINKER:-z,relro,-z,now")
    return()
endif()

if (ZQ4_SANITIZE)
    return()
endif()

function (zq4_debian_build_flags kind result)
    execute_process (COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                             "${ZQ4_DPKG_BUILDFLAGS}" --get ${kind}
                     OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                     RESULT_VARIABLE status)
    if (NOT status EQUAL 0)
        message (FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()

    separate_arguments (flags UNIX_COMMAND "${flags}")
    list (FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*|Wdate-time)$")
    set (${result} "${flags}" PARENT_SCOPE)
endfunction()

zq4_debian_build_flags (CPPFLAGS zq4_cppflags)
zq4_debian_build_flags (CFLAGS zq4_cflags)
zq4_debian_build_flags (CXXFLAGS zq4_cxxflags)
zq4_debian_build_flags (LDFLAGS zq4_ldflags)

foreach (flag IN LISTS zq4_cppflags)
    if (flag MATCHES "^-D_FORTIFY_SOURCE")
        add_compile_options ("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
    else()
        add_compile_options ("${flag}")
    endif()
endforeach()

foreach (flag IN LISTS zq4_cflags)
    add_compile_options ("$<$<COMPILE_LANGUAGE:C>:${flag}>")
endforeach()

foreach (flag IN LISTS zq4_cxxflags)
    add_compile_options ("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
endforeach()

add_link_options (${zq4_ldflags})
message (STATUS "Debian's hardening flags: ${zq4_cppflags} ${zq4_cxxflags} ${zq4_ldflags}")
