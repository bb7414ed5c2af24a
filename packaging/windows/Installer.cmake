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
set (zq4_installer_name "${zq4_executable_name}-${PROJECT_VERSION}-win64")
set (CPACK_PACKAGE_FILE_NAME "${zq4_installer_name}")
set (CPACK_PACKAGE_INSTALL_DIRECTORY "${zq4_product_name}")
set (CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tarvex.${zq4_executable_name}")
set (CPACK_NSIS_PACKAGE_NAME "${zq4_product_name}")
set (CPACK_NSIS_DISPLAY_NAME "${zq4_product_name}")
set (CPACK_NSIS_COMPRESSOR "/SOLID lzma")
set (CPACK_STRIP_FILES ON)

# Read by our template only.
set (CPACK_ZQ4_PROGRAM "${zq4_executable_name}.exe")
set (CPACK_ZQ4_ICON "${zq4_icon_file}")

# CPack looks for NSIS.template.in on this path before its own.
set (CPACK_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")

include (CPack)

# Where cpack puts it, for the tests.
set_property (GLOBAL PROPERTY ZQ4_INSTALLER "${CMAKE_BINARY_DIR}/${zq4_installer_name}.exe")
