# The window table: the real updater against emulated ZQ-4 bootloaders in a private X server,
# driven and read as a user would (window_scenario.sh, whose options the rows use). Every row is
# a CTest test of its own, window.NAME: rows run in parallel, fail alone, and one runs alone with
# ctest -R '^window\.NAME$'. A row runs under a window manager unless it says --no-wm, and on a
# display that scales windows by N when it says --scale N.
function (window_row name)
    set (windowManager WM)
    if ("--no-wm" IN_LIST ARGN)
        set (windowManager)
    endif()
    zq4_display_scale (display ${ARGN})

    # COST: the rows are long tests, so ctest -j starts them before the short tests, which then
    # fill the gaps instead of leaving a row running alone at the end.
    zq4_add_test (window.${name} LABEL window reliability TIMEOUT 300 COST 20 IN_X ${windowManager} ${display}
        ENVIRONMENT ${ZQ4_GUI_ENVIRONMENT}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window_scenario.sh
                $<TARGET_FILE:dfuse-emulator> $<TARGET_FILE:zq4_updater> ${ZQ4_X_WINDOW_TOOL}
                $<TARGET_FILE:flash_shape> ${ZQ4_FIRMWARE_IMAGE} ${ZQ4_SCREENSHOT_DIR}
                ${ARGN})
endfunction()

# The box texts as lines the box shows, from the product's texts (cmake/UserTexts.cmake).
set (success)
foreach (line IN LISTS ZQ4_TEXT_LINES_updated)
    list (APPEND success --text "${line}")
endforeach()
# The long driver text wraps in the box: its first sentence is enough to know it.
string (REGEX MATCH "^[^.]*" cannotCommunicate "${ZQ4_TEXT_cannotCommunicate}")
set (wholeImage "flash: 8 sectors erased, ${ZQ4_FIRMWARE_BYTES} bytes of the image written")
# The first two status answers ask for 0.7 s, so that "Initialising ..." and "Erasing ..." stay
# on the screen long enough to be seen.
set (slowStart  "--fault getstatus#1:poll=700 --fault getstatus#2:poll=700")

#==============================================================================================
# Whole updates, and the status line following the bootloader. The README's pictures come from
# clean_update_wm and unplugged_while_erasing: configured with
# -DZQ4_SCREENSHOT_DIR=<source>/docs/screenshots, those two rows refresh them.
window_row (clean_update_wm     --when "a clean update" --emulator ${slowStart}
            --does update --every-phase --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success}
            --flash ${wholeImage} --screenshots looking detected phases box)
window_row (clean_update_no_wm  --no-wm --when "a clean update, the bootloader there from the start" --emulator ${slowStart} --at-start
            --does update --every-phase --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success} --flash ${wholeImage})
window_row (keyboard_update     --when "a clean update" --emulator ${slowStart}
            --does update --keys Tab space Return --every-phase --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success}
            --flash ${wholeImage})
window_row (starts_in_error     --when "a bootloader that starts in dfuERROR: cleared, then updated" --emulator "--start-state dfuERROR"
            --does update --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success} --flash ${wholeImage})
window_row (plugging            --does plugging)
window_row (clean_update_at_scale_2 --scale 2 --when "a clean update on a display that scales windows by 2 (Gdk/WindowScalingFactor 2)"
            --emulator ${slowStart} --does update --every-phase --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success}
            --flash ${wholeImage})
window_row (two_bootloaders     --does two-bootloaders
            --last-phase "${ZQ4_TEXT_finished}" --box "${ZQ4_TEXT_updateComplete}" ${success} --flash ${wholeImage})

#==============================================================================================
# Failed updates: the box names the step, OK ends the program, the flash holds what was done.
# A pulled cable: the device leaves a moment after its answer, and the status request after it
# (one in the return to dfuIDLE, then two per command) meets it gone, as it would on a real bus,
# however busy the machine is.
window_row (cannot_open         --when "a bootloader that cannot be opened (no driver)" --emulator "--fault open:refuse=EIO"
            --does update --box-within 10 --last-phase "${ZQ4_TEXT_initialising}" --box "${ZQ4_TEXT_updateFailed}" --text "${cannotCommunicate}" --flash "flash untouched")
window_row (application_running --when "a device that runs its application (appIDLE)" --emulator "--start-state appIDLE"
            --does update --box-within 10 --last-phase "${ZQ4_TEXT_initialising}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x221." --flash "flash untouched")
window_row (erase_refused       --when "the last sector not erased (errERASE)" --emulator "--fault dnload=0#8:fail=errERASE"
            --does update --box-within 10 --last-phase "${ZQ4_TEXT_erasing}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x300."
            --flash "flash: 7 sectors erased, nothing written")
window_row (unplugged_while_erasing --when "the cable pulled after the third erase command"
            --emulator "--fault dnload=0#3:unplug --fault getstatus#6:error=ENODEV"
            --does update --box-within 10 --last-phase "${ZQ4_TEXT_erasing}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x300."
            --flash "flash: 2 sectors erased, nothing written" --screenshots box)
window_row (write_refused_wm    --when "block 100 not written (errPROG)" --emulator "--fault dnload=2#100:fail=errPROG"
            --does update --box-within 20 --last-phase "${ZQ4_TEXT_programming}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x400."
            --flash "flash: 8 sectors erased, 202752 bytes of the image written")
window_row (write_refused_no_wm --no-wm --when "block 100 not written (errPROG)" --emulator "--fault dnload=2#100:fail=errPROG"
            --does update --box-within 20 --last-phase "${ZQ4_TEXT_programming}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x400."
            --flash "flash: 8 sectors erased, 202752 bytes of the image written")
window_row (unplugged_while_writing --when "the cable pulled after block 50 was sent"
            --emulator "--fault dnload=2#50:unplug --fault getstatus#216:error=ENODEV"
            --does update --box-within 20 --last-phase "${ZQ4_TEXT_programming}" --box "${ZQ4_TEXT_updateFailed}" --text "${ZQ4_TEXT_guruMeditationStart}0x400."
            --flash "flash: 8 sectors erased, 100352 bytes of the image written")

#==============================================================================================
# The window closed in every phase: it goes at once, the program ends promptly.
window_row (close_while_looking      --does close --close-in looking)
window_row (close_when_detected      --does close --close-in detected --flash "flash untouched")
window_row (close_while_initialising --when "the bootloader asks for a poll timeout of 16,777,215 ms"
            --emulator "--fault getstatus#1:poll=16777215" --does close --close-in "^Initialising" --flash "flash untouched")
window_row (close_while_erasing      --when "F4 timing (status held up to 1 s per sector)" --emulator "--timing f4"
            --does close --close-in "^Erasing" --flash sound)
window_row (close_while_writing_wm   --does close --close-in "^Programming" --flash sound)
window_row (close_while_writing_no_wm --no-wm --does close --close-in "^Programming" --flash sound)
window_row (close_while_tidying_up   --does close --close-in tidying --flash ${wholeImage})
window_row (close_with_box_up        --does close --close-in box --flash ${wholeImage})

#==============================================================================================
# The time bounds of the product, at their real length.
window_row (busy_bootloader_given_up --when "a bootloader busy for ever after the first erase command (F4 timing)"
            --emulator "--timing f4 --fault dnload=0#1:stuck"
            --does update --box-not-before 30 --box-within 45 --last-phase "${ZQ4_TEXT_erasing}" --box "${ZQ4_TEXT_updateFailed}"
            --text "${ZQ4_TEXT_guruMeditationStart}0x301." --flash "flash: 1 sector erased, nothing written")
#==============================================================================================
# The window closed while the bootloader holds a request it never answers (the product waits 10 s
# for an answer): the request is cancelled, the program ends within 2 s and leaves the bootloader
# free for the next program on the bus. The window is closed once the request is held.
window_row (unanswered_request_closed --when "the status request after the first erase never answered (10 s transfer timeout)"
            --emulator "--fault getstatus#2:timeout" --does close --close-in "^Erasing" --when-held --close-within 2 --reopen --flash sound)
window_row (unanswered_status_closed_initialising --when "the first status request never answered"
            --emulator "--fault getstatus#1:timeout" --does close --close-in "^Initialising" --when-held --close-within 2 --reopen --flash "flash untouched")
window_row (unanswered_erase_closed --when "the third erase command never answered"
            --emulator "--fault dnload=0#3:timeout" --does close --close-in "^Erasing" --when-held --close-within 2 --reopen --flash sound)
window_row (unanswered_block_closed --when "data block 20 never answered"
            --emulator "--fault dnload=2#20:timeout" --does close --close-in "^Programming" --when-held --close-within 2 --reopen --flash sound)
window_row (unanswered_block_status_closed --when "the status request after data block 20 never answered"
            --emulator "--fault getstatus#96:timeout" --does close --close-in "^Programming" --when-held --close-within 2 --reopen --flash sound)
