# Read by cpack at every run (CPACK_PROJECT_CONFIG_FILE): the steps scripts/release.sh asks of
# the installer through the environment when it signs, or scripts/rebuild-installer.sh when it
# rebuilds a signed installer. Without them the installer is made from the build alone.
#   ZQ4_PACKAGE_PROGRAM            a program to package instead of the built one: the built one
#                                  with a signature (scripts/sign-release.sh put checks that)
#   ZQ4_PACKAGE_UNINSTALLER_STEP   a bash command that makensis runs on the uninstaller it has
#                                  made, before it goes into the installer; the file's path is
#                                  its $1
set (CPACK_ZQ4_STEPS "")

if (DEFINED ENV{ZQ4_PACKAGE_UNINSTALLER_STEP})
    # makensis runs the line through the shell with the uninstaller's name (a name of its own
    # under /tmp) for %1. The command stays in the environment, so no path of the build, or of
    # the signing, is read by that shell as anything but text.
    string (APPEND CPACK_ZQ4_STEPS "!uninstfinalize `bash -c \"$ZQ4_PACKAGE_UNINSTALLER_STEP\" uninstaller-step '%1'` = 0\n")
endif()

if (DEFINED ENV{ZQ4_PACKAGE_PROGRAM})
    set (CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PutProgram.cmake")
endif()
