# The updater as Linux screen readers read it (ui/atspi/): the real program against an emulated
# bootloader on an accessibility bus of its own, read and driven through AT-SPI alone by a client
# (screen_reader_client.py), and by Orca with the keyboard alone. Each row is a test of its own,
# window.screen_reader_NAME.
function (screen_reader_row name)
    zq4_add_test (window.screen_reader_${name} LABEL window TIMEOUT 240 COST 20 IN_X WM
        ENVIRONMENT ${ZQ4_GUI_ENVIRONMENT}
        COMMAND dbus-run-session -- ${CMAKE_CURRENT_SOURCE_DIR}/screen_reader_test.sh
                $<TARGET_FILE:dfuse-emulator> $<TARGET_FILE:zq4_updater> $<TARGET_FILE:flash_shape>
                ${ZQ4_FIRMWARE_IMAGE} ${ARGN})
endfunction()

set (everyPhase "initialising erasing programming tidyingUp finished")
set (updatedLines)
foreach (line IN LISTS ZQ4_TEXT_LINES_updated)
    list (APPEND updatedLines --text "${line}")
endforeach()

screen_reader_row (update --when "a clean update" --status-lines ${everyPhase} --bar-rises
                   --box updateComplete ${updatedLines} --flash ${wholeImage})
screen_reader_row (failed_update --when "the last sector not erased (errERASE), accessibility switched on once the program runs"
                   --switch-on-late --emulator "--fault dnload=0#8:fail=errERASE" --status-lines "initialising erasing"
                   --box updateFailed --text "${ZQ4_TEXT_guruMeditationStart}0x300." --flash "flash: 7 sectors erased, nothing written")
screen_reader_row (orca --when "a clean update, with Orca" --orca --status-lines ${everyPhase}
                   --box updateComplete ${updatedLines} --flash ${wholeImage})
# The accessibility bus and the session bus end mid-update (the bus launcher and the session's
# bus killed): the update runs on to its end as if nothing had happened.
screen_reader_row (bus_goes_away --when "the buses end while the image is written" --bus-goes-away programming
                   --status-lines ${everyPhase} --box updateComplete --flash ${wholeImage})
