# The firmware image the program carries, checked and embedded (resources/CMakeLists.txt, which
# sets ZQ4_FIRMWARE_VERSION, ZQ4_FIRMWARE_BASE and ZQ4_FIRMWARE_BYTES, the size of that firmware,
# from the stand-in).

# The little-endian 32-bit word at OFFSET of the hexadecimal text HEX, as a number, into VARIABLE.
function (zq4_word_at hex offset variable)
    math (EXPR first "${offset} * 2")
    set (word "")
    foreach (byte 3 2 1 0)
        math (EXPR position "${first} + ${byte} * 2")
        string (SUBSTRING "${hex}" ${position} 2 digits)
        string (APPEND word "${digits}")
    endforeach()
    math (EXPR value "0x${word}")
    set (${variable} ${value} PARENT_SCOPE)
endfunction()

# NUMBER as VARIABLE in eight hexadecimal digits, as the vector table's addresses are read: 0x080009F1.
function (zq4_hex_word number variable)
    math (EXPR hex "${number}" OUTPUT_FORMAT HEXADECIMAL)
    string (SUBSTRING "${hex}" 2 -1 digits)
    string (TOUPPER "${digits}" digits)
    string (LENGTH "${digits}" length)
    while (length LESS 8)
        string (PREPEND digits "0")
        math (EXPR length "${length} + 1")
    endwhile()
    set (${variable} "0x${digits}" PARENT_SCOPE)
endfunction()

# Stops with an error that names both sizes when IMAGE is missing or not the firmware's size: an
# image of another size is not that firmware. Stops, naming what is wrong, when the image does
# not begin with the vector table of a Cortex-M program linked for ZQ4_FIRMWARE_BASE: an initial
# stack pointer in SRAM (0x20000000 to 0x2FFFFFFF), and a reset handler with the Thumb bit set
# that lies inside the image once it is placed at the base. Such an image would not start.
function (zq4_check_firmware_image image)
    if (NOT EXISTS "${image}" OR IS_DIRECTORY "${image}")
        message (FATAL_ERROR "The firmware image ${image} (ZQ4_FIRMWARE_IMAGE) does not exist")
    endif()
    file (SIZE "${image}" size)
    if (NOT size EQUAL ZQ4_FIRMWARE_BYTES)
        message (FATAL_ERROR "The firmware image ${image} (ZQ4_FIRMWARE_IMAGE) is ${size} bytes; "
                             "ZQ-4 firmware ${ZQ4_FIRMWARE_VERSION} is ${ZQ4_FIRMWARE_BYTES} bytes")
    endif()

    file (READ "${image}" vectors LIMIT 8 HEX)
    zq4_word_at ("${vectors}" 0 stackPointer)
    zq4_word_at ("${vectors}" 4 resetHandler)
    zq4_hex_word (${stackPointer} stackHex)
    zq4_hex_word (${resetHandler} resetHex)
    math (EXPR imageEnd "${ZQ4_FIRMWARE_BASE} + ${size}")
    zq4_hex_word ("${imageEnd} - 1" imageLastHex)
    math (EXPR thumbBit "${resetHandler} % 2")
    math (EXPR resetAddress "${resetHandler} - ${thumbBit}")
    math (EXPR base "${ZQ4_FIRMWARE_BASE}")
    math (EXPR sramStart "0x20000000")
    math (EXPR sramLast "0x2FFFFFFF")
    set (problem "")

    if (stackPointer LESS sramStart OR stackPointer GREATER sramLast)
        set (problem "its first word, the initial stack pointer ${stackHex}, does not lie in SRAM (0x20000000 to 0x2FFFFFFF)")
    elseif (NOT thumbBit EQUAL 1)
        set (problem "its reset handler ${resetHex} does not have the Thumb bit (bit 0) set")
    elseif (resetAddress LESS base OR NOT resetAddress LESS imageEnd)
        set (problem "its reset handler ${resetHex} does not lie inside the image placed at ${ZQ4_FIRMWARE_BASE} (${ZQ4_FIRMWARE_BASE} to ${imageLastHex})")
    endif()

    if (problem)
        message (FATAL_ERROR "The firmware image ${image} (ZQ4_FIRMWARE_IMAGE) is not a program linked to run from "
                             "${ZQ4_FIRMWARE_BASE}: ${problem}")
    endif()
endfunction()

# zq4_add_firmware_resources (TARGET IMAGE DEMO PICTURES...): the library of the program's
# embedded data, namespace BinaryData: the image as firmware_bin, whatever the given file is
# called, and the pictures; with FirmwareImage.h's facts of the image: its SHA-256, computed here
# from the bytes embedded, and whether the build is a demo. The image is copied into the build,
# which also makes the configure run again when it changes.
function (zq4_add_firmware_resources target image demo)
    zq4_check_firmware_image ("${image}")
    set (folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_image")
    configure_file ("${image}" "${folder}/firmware.bin" COPYONLY)
    file (SHA256 "${folder}/firmware.bin" ZQ4_FIRMWARE_SHA256)
    if (demo)
        set (ZQ4_FIRMWARE_DEMO true)
    else()
        set (ZQ4_FIRMWARE_DEMO false)
    endif()
    configure_file ("${PROJECT_SOURCE_DIR}/resources/FirmwareImage.cpp.in" "${folder}/FirmwareImage.cpp" @ONLY)

    juce_add_binary_data (${target}
        NAMESPACE BinaryData
        HEADER_NAME BinaryData.h
        SOURCES
            "${folder}/firmware.bin"
            ${ARGN})
    target_sources (${target} PRIVATE "${folder}/FirmwareImage.cpp")
    target_include_directories (${target} PUBLIC "${PROJECT_SOURCE_DIR}/resources")
    set_target_properties (${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
                           ZQ4_FIRMWARE_SHA256 "${ZQ4_FIRMWARE_SHA256}")
endfunction()
