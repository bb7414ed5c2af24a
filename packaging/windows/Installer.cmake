# The Windows installer, zq4-updater-<version>-win64.exe, made by CPack's NSIS generator
# (makensis) from NSIS.template.in beside this file: `cpack -G NSIS` in the build folder.
#
# The updater never needs elevation, so neither does its installer: it installs for the user
# who runs it, into %LOCALAPPDATA%\Programs, with a Start menu entry and an entry under
# Settings > Apps of that user, and asks for no administrator rights.
get_target_property (zq4_product_name zq4_updater JUCE_PRODUCT_NAME)
get_target_property (zq4_executable_name zq4_updater OUTPUT_NAME)
get_target_property (zq4_icon_file zq4_updater ZQ4_ICON_FILE)

set (CPACK_GENERATOR NSIS)
set (CPACK_PACKAGE_NAME "${zq4_executable_name}")
set (CPACK_PACKAGE_VENDOR "Tarvex")
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (zq4_installer_name "${zq4_executable_name}-${PROJECT_VERSION}${ZQ4_DEMO_NAME_MARK}-win64")
set (CPACK_PACKAGE_FILE_NAME "${zq4_installer_name}")
set (CPACK_PACKAGE_INSTALL_DIRECTORY "${zq4_product_name}")
set (CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tarvex.${zq4_executable_name}")
set (CPACK_NSIS_PACKAGE_NAME "${zq4_product_name}")
set (CPACK_ZQ4_DEMO_WARNING "")
# A demo build's installer says so in its name, on its pages and under Settings > Apps, and
# warns on its first page (NSIS.template.in). It installs apart from a release, into a folder,
# an uninstall entry and a Start menu entry of its own, so that neither is taken for the other
# and neither replaces the other.
if (ZQ4_DEMO)
    string (APPEND CPACK_PACKAGE_INSTALL_DIRECTORY " (DEMO)")
    string (APPEND CPACK_PACKAGE_INSTALL_REGISTRY_KEY "${ZQ4_DEMO_NAME_MARK}")
    string (APPEND CPACK_NSIS_PACKAGE_NAME " (DEMO)")
    set (CPACK_ZQ4_DEMO_WARNING "DEMO BUILD: this program carries a stand-in firmware image, not ZQ-4 firmware. Never update a real ZQ-4 with it: the device's firmware would be replaced with noise.")
endif()
set (CPACK_NSIS_DISPLAY_NAME "${CPACK_NSIS_PACKAGE_NAME}")
set (CPACK_NSIS_COMPRESSOR "/SOLID lzma")
set (CPACK_STRIP_FILES ON)

# The licence, shown on its own page, and the notices of what the program carries lie beside
# the program, as text files Windows opens with a double click.
set (CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
get_property (zq4_notices GLOBAL PROPERTY ZQ4_NOTICES)
install (FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt)
install (FILES "${zq4_notices}" DESTINATION .)

# The installer's pages show the product as the window does: its title and the maker's logo
# on black, tall for the welcome and finish pages (164 x 314), wide for the header of the
# others (150 x 57). NSIS takes 24-bit BMP files.
find_program (ZQ4_IMAGEMAGICK_CONVERT convert REQUIRED)
set (zq4_title "${PROJECT_SOURCE_DIR}/resources/title.png")
set (zq4_logo "${PROJECT_SOURCE_DIR}/resources/logo.png")
set (zq4_side_picture "${CMAKE_CURRENT_BINARY_DIR}/installer-side.bmp")
set (zq4_header_picture "${CMAKE_CURRENT_BINARY_DIR}/installer-header.bmp")
add_custom_command (OUTPUT "${zq4_side_picture}" "${zq4_header_picture}"
    COMMAND "${ZQ4_IMAGEMAGICK_CONVERT}" -size 164x314 xc:black
            "${zq4_title}" -gravity north -geometry +0+60 -composite
            "${zq4_logo}" -gravity south -geometry +0+60 -composite
            -alpha off -type TrueColor "BMP3:${zq4_side_picture}"
    COMMAND "${ZQ4_IMAGEMAGICK_CONVERT}" -size 150x57 xc:black
            "(" "${zq4_logo}" -resize 48x48 ")" -gravity west -geometry +6+0 -composite
            "(" "${zq4_title}" -resize 90x ")" -gravity east -geometry +4+0 -composite
            -alpha off -type TrueColor "BMP3:${zq4_header_picture}"
    DEPENDS "${zq4_title}" "${zq4_logo}"
    VERBATIM)
add_custom_target (zq4_installer_pictures ALL DEPENDS "${zq4_side_picture}" "${zq4_header_picture}")

# Read by our template only.
set (CPACK_ZQ4_PROGRAM "${zq4_executable_name}.exe")
set (CPACK_ZQ4_ICON "${zq4_icon_file}")
set (CPACK_ZQ4_SIDE_PICTURE "${zq4_side_picture}")
set (CPACK_ZQ4_HEADER_PICTURE "${zq4_header_picture}")

# Signing, when scripts/release.sh signs, is told at packaging time (PackageSteps.cmake).
set (CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageSteps.cmake")

# CPack looks for NSIS.template.in on this path before its own.
set (CPACK_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")

include (CPack)

# Where cpack puts it, and the picture its welcome page shows, for the tests.
set_property (GLOBAL PROPERTY ZQ4_INSTALLER "${CMAKE_BINARY_DIR}/${zq4_installer_name}.exe")
set_property (GLOBAL PROPERTY ZQ4_INSTALLER_SIDE_PICTURE "${zq4_side_picture}")
