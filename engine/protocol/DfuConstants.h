#pragma once

#include <cstdint>

/** Numbers of USB DFU 1.1 and of ST's DfuSe extensions, named as the documents name them. */
namespace dfu
{
    // Requests
    constexpr uint8_t DFU_DETACH    = 0;
    constexpr uint8_t DFU_DNLOAD    = 1;
    constexpr uint8_t DFU_UPLOAD    = 2;
    constexpr uint8_t DFU_GETSTATUS = 3;
    constexpr uint8_t DFU_CLRSTATUS = 4;
    constexpr uint8_t DFU_GETSTATE  = 5;
    constexpr uint8_t DFU_ABORT     = 6;

    // bmRequestType: class request to the interface, host to device / device to host
    constexpr uint8_t requestTypeOut = 0x21;
    constexpr uint8_t requestTypeIn  = 0xA1;

    // bState
    constexpr int appIDLE               = 0;
    constexpr int appDETACH             = 1;
    constexpr int dfuIDLE               = 2;
    constexpr int dfuDNLOAD_SYNC        = 3;
    constexpr int dfuDNBUSY             = 4;
    constexpr int dfuDNLOAD_IDLE        = 5;
    constexpr int dfuMANIFEST_SYNC      = 6;
    constexpr int dfuMANIFEST           = 7;
    constexpr int dfuMANIFEST_WAIT_RESET = 8;
    constexpr int dfuUPLOAD_IDLE        = 9;
    constexpr int dfuERROR              = 10;

    // bStatus
    constexpr int OK             = 0x00;
    constexpr int errTARGET      = 0x01;
    constexpr int errFILE        = 0x02;
    constexpr int errWRITE       = 0x03;
    constexpr int errERASE       = 0x04;
    constexpr int errCHECK_ERASED = 0x05;
    constexpr int errPROG        = 0x06;
    constexpr int errVERIFY      = 0x07;
    constexpr int errADDRESS     = 0x08;
    constexpr int errNOTDONE     = 0x09;
    constexpr int errFIRMWARE    = 0x0A;
    constexpr int errVENDOR      = 0x0B;
    constexpr int errUSBR        = 0x0C;
    constexpr int errPOR         = 0x0D;
    constexpr int errUNKNOWN     = 0x0E;
    constexpr int errSTALLEDPKT  = 0x0F;

    // Interface class of a DFU interface
    constexpr uint8_t interfaceClass    = 0xFE;   // application specific
    constexpr uint8_t interfaceSubClass = 0x01;   // device firmware upgrade

    // The DFU functional descriptor: bLength, bDescriptorType, bmAttributes, wDetachTimeOut,
    // wTransferSize (bytes 5 and 6), then bcdDFUVersion from DFU 1.1 on
    constexpr uint8_t functionalDescriptorType = 0x21;
    constexpr uint8_t functionalDescriptorLengthWithTransferSize = 7;

    // DfuSe: commands travel as DFU_DNLOAD with block number 0; image data from block 2 on
    constexpr uint8_t dfuseSetAddressPointer = 0x21;
    constexpr uint8_t dfuseErase             = 0x41;
    constexpr int dfuseCommandBlock = 0;
    constexpr int dfuseFirstDataBlock = 2;
    constexpr int dfuseCommandLength = 5;
}

/** The STM32 system-memory bootloader's USB identity. */
namespace stm32bootloader
{
    constexpr uint16_t vendorId  = 0x0483;
    constexpr uint16_t productId = 0xDF11;
    constexpr int maxBlockLength = 2048;
}
