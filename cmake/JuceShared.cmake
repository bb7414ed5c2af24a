# JUCE's modules are compiled once, into one static library that the updater and every
# test program link. Linking the module targets PRIVATE keeps their sources out of the
# consumers; the include paths and definitions are passed on explicitly.
find_package (JUCE 7.0.5 REQUIRED CONFIG)

add_library (juce_shared STATIC)

target_link_libraries (juce_shared
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_graphics
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags)

target_compile_definitions (juce_shared
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
    INTERFACE
        $<TARGET_PROPERTY:juce_shared,COMPILE_DEFINITIONS>)

target_include_directories (juce_shared
    INTERFACE
        $<TARGET_PROPERTY:juce_shared,INCLUDE_DIRECTORIES>)

set_target_properties (juce_shared PROPERTIES POSITION_INDEPENDENT_CODE ON)

# On Linux JUCE decodes PNG and JPEG pictures with the system's libraries, which its CMake
# support hands only to its own app targets; every program linking the modules needs them.
if (TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries (juce_shared PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

# Debian's JUCE leaves zlib, libpng and libjpeg to the system. For Windows they are built from
# Debian's sources (scripts/windows-deps.sh) into the prefix the toolchain file searches.
if (WIN32)
    find_package (ZLIB REQUIRED)
    find_package (PNG REQUIRED)
    find_package (JPEG REQUIRED)
    target_link_libraries (juce_shared PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)
endif()

# Our own code is held to warnings; JUCE's sources are not ours to fix.
add_library (zq4_warnings INTERFACE)
target_compile_options (zq4_warnings INTERFACE -Wall -Wextra)
