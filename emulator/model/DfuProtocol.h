#pragma once

#include <cstdint>

/** Numbers of USB DFU 1.1, of ST's DfuSe extensions and of the USB standard requests the
    emulated bootloader answers, named as the documents name them. Kept apart from the
    updater's own constants on purpose: the emulator is an independent implementation. */
namespace dfuse_emulator::dfu
{
    // Class requests
    constexpr uint8_t DETACH    = 0;
    constexpr uint8_t DNLOAD    = 1;
    constexpr uint8_t UPLOAD    = 2;
    constexpr uint8_t GETSTATUS = 3;
    constexpr uint8_t CLRSTATUS = 4;
    constexpr uint8_t GETSTATE  = 5;
    constexpr uint8_t ABORT     = 6;

    // bState
    constexpr uint8_t appIDLE                = 0;
    constexpr uint8_t appDETACH              = 1;
    constexpr uint8_t dfuIDLE                = 2;
    constexpr uint8_t dfuDNLOAD_SYNC         = 3;
    constexpr uint8_t dfuDNBUSY              = 4;
    constexpr uint8_t dfuDNLOAD_IDLE         = 5;
    constexpr uint8_t dfuMANIFEST_SYNC       = 6;
    constexpr uint8_t dfuMANIFEST            = 7;
    constexpr uint8_t dfuMANIFEST_WAIT_RESET = 8;
    constexpr uint8_t dfuUPLOAD_IDLE         = 9;
    constexpr uint8_t dfuERROR               = 10;

    // bStatus
    constexpr uint8_t OK              = 0x00;
    constexpr uint8_t errTARGET       = 0x01;
    constexpr uint8_t errFILE         = 0x02;
    constexpr uint8_t errWRITE        = 0x03;
    constexpr uint8_t errERASE        = 0x04;
    constexpr uint8_t errCHECK_ERASED = 0x05;
    constexpr uint8_t errPROG         = 0x06;
    constexpr uint8_t errVERIFY       = 0x07;
    constexpr uint8_t errADDRESS      = 0x08;
    constexpr uint8_t errNOTDONE      = 0x09;
    constexpr uint8_t errFIRMWARE     = 0x0A;
    constexpr uint8_t errVENDOR       = 0x0B;
    constexpr uint8_t errUSBR         = 0x0C;
    constexpr uint8_t errPOR          = 0x0D;
    constexpr uint8_t errUNKNOWN      = 0x0E;
    constexpr uint8_t errSTALLEDPKT   = 0x0F;

    // DfuSe commands, sent as DNLOAD with block number 0
    constexpr uint8_t cmdGetCommands     = 0x00;
    constexpr uint8_t cmdSetAddress      = 0x21;
    constexpr uint8_t cmdErase           = 0x41;
    constexpr uint8_t cmdReadUnprotect   = 0x92;
    constexpr uint16_t commandBlock      = 0;
    constexpr uint16_t firstDataBlock    = 2;

    // Descriptor numbers
    constexpr uint8_t interfaceClassApplication = 0xFE;
    constexpr uint8_t interfaceSubClassDfu      = 0x01;
    constexpr uint8_t interfaceProtocolDfuMode  = 0x02;
    constexpr uint8_t functionalDescriptorType  = 0x21;
    constexpr uint8_t dfuAttributes             = 0x0B;   // can download, can upload, will detach; manifestation intolerant
    constexpr uint16_t detachTimeout            = 255;
    constexpr uint16_t dfuseVersion             = 0x011A;

    // USB standard requests and descriptor types
    constexpr uint8_t GET_STATUS        = 0x00;
    constexpr uint8_t GET_DESCRIPTOR    = 0x06;
    constexpr uint8_t GET_CONFIGURATION = 0x08;
    constexpr uint8_t GET_INTERFACE     = 0x0A;
    constexpr uint8_t descriptorDevice        = 1;
    constexpr uint8_t descriptorConfiguration = 2;
    constexpr uint8_t descriptorString        = 3;

    // bmRequestType
    constexpr uint8_t directionIn   = 0x80;
    constexpr uint8_t typeMask      = 0x60;
    constexpr uint8_t typeStandard  = 0x00;
    constexpr uint8_t typeClass     = 0x20;
    constexpr uint8_t recipientMask = 0x1F;
    constexpr uint8_t recipientInterface = 0x01;
}
