# Windows looks for a DLL that it does not count among its known DLLs in the program's own folder
# first. Imported in the usual way, such a DLL (or one that a DLL the program imports imports in
# turn) is loaded before any of the program's code runs, so a file of that name put beside the
# program (in Downloads, say) would run inside it. So the program is loaded with kernel32 and
# the C runtime alone, known DLLs on every Windows, and every other DLL it imports is
# delay-loaded: each is loaded at its first call, by which time the program's own entry
# (app/WindowsEntry.cpp), ahead of the C runtime's, has confined DLL lookups to System32.
# Delay-loading only those that are not known DLLs would not do: the list differs between
# versions of Windows, and a known DLL's own imports may be looked up beside the program too
# (Wine's user32 imports version.dll). tests/windows/pe_file_test.py reads the imports back.
#
#   zq4_confine_dll_search (TARGET)
# gives TARGET that entry, and links it against delay-loading import libraries for the DLLs
# below, made with dlltool from the functions MinGW's import libraries of the same names export.
# Their folder comes first on the link path, so JUCE's plain `-lversion` and the toolchain's
# default system libraries take them.
find_program (ZQ4_MINGW_DLLTOOL ${ZQ4_MINGW_TRIPLET}-dlltool REQUIRED)
find_program (ZQ4_MINGW_NM ${ZQ4_MINGW_TRIPLET}-nm REQUIRED)

set (zq4_delay_loaded_dlls
    advapi32 comdlg32 dxgi gdi32 imm32 ole32 oleaut32 setupapi shell32 shlwapi user32
    version winmm wininet ws2_32 wsock32)
set (zq4_delay_loaded_folder "${CMAKE_BINARY_DIR}/delay-loaded")
set (zq4_delay_loaded_libraries "")
file (MAKE_DIRECTORY "${zq4_delay_loaded_folder}")

foreach (dll IN LISTS zq4_delay_loaded_dlls)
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
    file (WRITE "${zq4_delay_loaded_folder}/${dll}.def" "${definitions}")

    # Run in the folder, with bare names: dlltool names its symbols after the output file.
    add_custom_command (OUTPUT "${zq4_delay_loaded_folder}/lib${dll}.a"
        COMMAND "${ZQ4_MINGW_DLLTOOL}" --input-def "${dll}.def" --dllname "${dll}.dll"
                --output-delaylib "lib${dll}.a"
        DEPENDS "${zq4_delay_loaded_folder}/${dll}.def"
        WORKING_DIRECTORY "${zq4_delay_loaded_folder}"
        VERBATIM)
    list (APPEND zq4_delay_loaded_libraries "${zq4_delay_loaded_folder}/lib${dll}.a")
endforeach()

add_custom_target (zq4_delay_loaded_imports DEPENDS ${zq4_delay_loaded_libraries})

function (zq4_confine_dll_search target)
    target_sources (${target} PRIVATE "${PROJECT_SOURCE_DIR}/app/WindowsEntry.cpp")
    target_link_options (${target} PRIVATE "LINKER:--entry=zq4WindowsEntry")
    add_dependencies (${target} zq4_delay_loaded_imports)
    target_link_directories (${target} BEFORE PRIVATE "${zq4_delay_loaded_folder}")
    set_property (TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${zq4_delay_loaded_libraries})
endfunction()
