# Windows looks for a DLL that it does not count among its known DLLs in the program's own folder
# first. Imported in the usual way, such a DLL (or one that a DLL the program imports imports in
# turn) is loaded before any of the program's code runs, so a file of that name put beside the
# program (in Downloads, say) would run inside it. The program therefore imports DLLs
# delay-loaded: each is loaded at its first call, by which time the program's entry
# (app/WindowsEntry.cpp) has confined DLL lookups to System32.
#
#   zq4_delay_load_imports (TARGET DLL...)
# links TARGET against delay-loading import libraries for the DLLs named (without .dll), made
# with dlltool from the functions MinGW's import libraries of the same names export. Their folder
# comes first on the link path, so JUCE's plain `-lversion` and the toolchain's default system
# libraries take them.
find_program (ZQ4_MINGW_DLLTOOL ${ZQ4_MINGW_TRIPLET}-dlltool REQUIRED)
find_program (ZQ4_MINGW_NM ${ZQ4_MINGW_TRIPLET}-nm REQUIRED)

function (zq4_delay_load_imports target)
    set (folder "${CMAKE_CURRENT_BINARY_DIR}/delay-loaded")
    file (MAKE_DIRECTORY "${folder}")
    set (libraries "")

    foreach (dll IN LISTS ARGN)
        find_library (ZQ4_IMPORT_LIBRARY_${dll} NAMES "lib${dll}.a" REQUIRED NO_CACHE)
        execute_process (COMMAND "${ZQ4_MINGW_NM}" --defined-only "${ZQ4_IMPORT_LIBRARY_${dll}}"
                         OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
        if (NOT status EQUAL 0)
            message (FATAL_ERROR "${ZQ4_MINGW_NM} cannot read ${ZQ4_IMPORT_LIBRARY_${dll}}")
        endif()

        # Every function the DLL exports has an import pointer and a thunk to call; data exports
        # have no thunk, and cannot be delay-loaded.
        string (REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" pointers "${symbols}")
        set (definitions "LIBRARY ${dll}.dll\nEXPORTS\n")
        foreach (pointer IN LISTS pointers)
            string (REGEX REPLACE "^.* I __imp_" "" name "${pointer}")
            string (FIND "${symbols}" " T ${name}\n" thunk)
            if (NOT thunk EQUAL -1)
                string (APPEND definitions "    ${name}\n")
            endif()
        endforeach()
        file (WRITE "${folder}/${dll}.def" "${definitions}")

        # Run in the folder, with bare names: dlltool names its symbols after the output file.
        add_custom_command (OUTPUT "${folder}/lib${dll}.a"
            COMMAND "${ZQ4_MINGW_DLLTOOL}" --input-def "${dll}.def" --dllname "${dll}.dll"
                    --output-delaylib "lib${dll}.a"
            DEPENDS "${folder}/${dll}.def"
            WORKING_DIRECTORY "${folder}"
            VERBATIM)
        list (APPEND libraries "${folder}/lib${dll}.a")
    endforeach()

    add_custom_target (${target}_delay_loaded_imports DEPENDS ${libraries})
    add_dependencies (${target} ${target}_delay_loaded_imports)
    target_link_directories (${target} BEFORE PRIVATE "${folder}")
    set_property (TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${libraries})
endfunction()
