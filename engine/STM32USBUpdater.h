#pragma once

#include "BusWatch.h"
#include "DFUIF.h"
#include "FailureCauses.h"
#include "Failures.h"
#include "LibusbMessages.h"
#include "MemoryLayoutParser.h"
#include "Updater.h"
#include "UsbCall.h"

#include <libusb.h>

#include <memory>
#include <vector>

/** The update engine for the STM32 system-memory bootloader (USB DFU 1.1 with ST's DfuSe
    extensions) over libusb. All calls come from the panel's update thread, one at a time;
    every USB request is synchronous and bounded by transferTimeout.

    The implementation is split by concern: discovery and opening, the DFU requests,
    the memory layout, and the update steps.
*/
class STM32USBUpdater  : public DFUIF,
                         public Updater
{
public:
    STM32USBUpdater();
    ~STM32USBUpdater() override;

    //============================================================================== Updater
    bool isDevicePresent() override;
    int scan() override;
    int initialise (ProgressValue* progress) override;
    int erase (ProgressValue* progress) override;
    int program (ProgressValue* progress) override;
    int tidyUp (ProgressValue* progress) override;
    int readMemoryLayout() override;

    //============================================================================== DFUIF
    int dfuDetach (int timeoutMilliseconds) override;
    int dfuDownload (const uint8_t* data, int length, int blockNumber) override;
    int dfuUpload (uint8_t* buffer, int length, int blockNumber) override;
    int dfuGetStatus() override;
    int dfuClearStatus() override;
    int dfuGetState() override;
    int dfuAbort() override;

    //==============================================================================
    /** Opens the remembered device, claims its DFU interface and selects the alternate
        setting: 0, or the negative libusb code of the call that failed (text already stored). */
    int openDevice();

    /** Sends one corrective request towards dfuIDLE: 1 when idle, 0 when a request went out
        and the call is to be repeated, negative when the update cannot go on. The calls of
        one return to idle share correctiveRequestLimit and returnToIdleLimit. */
    int returnToIdle();

    /** Appends the writable segments of a zero-terminated DfuSe layout string:
        0 when the layout is sound and at least one segment was parsed, -1 otherwise. */
    int parseMemoryLayout (const char* layout);

    /** The index of the segment that holds an address (of two that overlap there, the later
        one), -1 when no segment holds it. */
    int findSegment (uint32_t address) const;

    /** 0 when the writable segments hold the whole image from its base on, without a gap, an
        overlap or a sector that is not writable, and the base begins a sector; otherwise the
        failure is stored and recorded, and -1 is returned. */
    int checkImageFits();

    /** 0 when the DFU functional descriptor's transfer size can carry the update's downloads
        (or there is no descriptor); otherwise the failure is stored and recorded, and -1 is
        returned. */
    int checkTransferSize();

    //==============================================================================
    // Long enough that a status request held through the slowest sector erase of an F4
    // (about 2 s, 4 s at low supply voltage) never times out; short enough that a dead
    // device is reported within seconds.
    static constexpr unsigned int defaultTransferTimeout = 10000;

    // The longest the bootloader may stay busy with one command or block before the step
    // gives up; far beyond any real sector erase.
    static constexpr int defaultBusyWaitLimit = 30000;

    // The most status requests one wait sends: 30 s of a bootloader that asks for 10 ms pauses.
    // One that asks for none and stays busy is given up on at this count, not after thousands
    // of requests a second for 30 s.
    static constexpr int statusRequestsPerWaitLimit = 3000;

    // With more sectors under the image than this, the record lists only the first and the last.
    static constexpr uint64_t sectorLinesLimit = 48;

    // How long a failed request waits before the bus is listed again, to tell a pulled cable
    // from a refusal: time for the system to report the device gone.
    static constexpr int busSettleTime = 300;

    int32_t initStage = 0;
    libusb_context* context = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned int transferTimeout = defaultTransferTimeout;
    int busyWaitLimit = defaultBusyWaitLimit;   // milliseconds

    // A bootloader that behaves needs one corrective request: an abort or a clear status. A
    // status answer cut short reads as dfuERROR and may cost one more on the way back.
    static constexpr int defaultCorrectiveRequestLimit = 4;

    int returnToIdleLimit = defaultBusyWaitLimit;   // milliseconds for the whole return to dfuIDLE
    int correctiveRequestLimit = defaultCorrectiveRequestLimit;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceStringIndex = 0;
    uint8_t iString = 0;

    // wTransferSize of the claimed interface's DFU functional descriptor; -1 when it has none.
    int transferSize = -1;

private:
    int lastAnswer() const;
    void holdListedDevices (libusb_device** list);
    void releaseListedDevices();
    int findDFUInterface (libusb_device* candidate);
    int controlTransfer (uint8_t requestType, uint8_t request, uint16_t value,
                         uint8_t* data, uint16_t length);
    int recordCall (const char* name, int result);
    void recordDevice();
    void forgetDevice();
    void closeDevice();
    int failOpening (failureCauses::OpeningCall call, int result, Failure failure);
    failureCauses::Presence presenceOnTheBus();

    enum class BusyWaitOutcome { done, notDone, requestFailed, timedOut, interrupted };
    BusyWaitOutcome waitUntilDone();
    int failWait (BusyWaitOutcome outcome, Failure failed, Failure busyTooLong, const juce::String& detail);
    bool sendDfuSeCommand (uint8_t command, uint32_t address);
    void recordBlock (uint32_t length);
    void recordErase (uint64_t address);
    void recordBound();
    uint64_t currentAddress() const;
    uint32_t sectorSizeAt (uint64_t address) const;
    uint32_t blockLengthAt (uint64_t address) const;
    bool mayCorrectAgain();

    /** Stores the failure's text and records what led to it, with a detail of the step's
        own (which block, why the call failed) when given; returns StepResult::failed. */
    int fail (Failure failure, const juce::String& detail = {});

    //==============================================================================
    UsbCall lastCall;               // the last call made on the bus, for the record of a failure
    uint32_t sectorsErased = 0;     // counted for the record
    SectorsUnder imageSectors;      // under the image, once the fit check has passed
    int waitStatusRequests = 0;     // sent in the last wait for the bootloader
    uint32_t blocksWritten = 0;
    uint32_t bytesWritten = 0;
    int tenthsRecorded = 0;         // of the image written, as recorded so far
    bool returningToIdle = false;   // a return to dfuIDLE has begun and not yet ended
    double idleDeadline = 0;        // when it must have ended, on the millisecond counter
    int correctiveRequests = 0;     // sent in it so far
    int idleStatusRequests = 0;
    std::vector<MemorySegment> notWritableSegments;   // of the layout, kept for the fit check
    std::unique_ptr<LibusbMessages> libusbMessages;

    libusb_device** listedDevices = nullptr;   // the last successful listing, still referenced
    bool severalBootloadersSeen = false;       // by the last successful listing
    ListingPace listingPace;
    BusWatch busWatch { listingPace };         // declared last: its thread stops first

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (STM32USBUpdater)
};
