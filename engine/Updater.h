#pragma once

#include "MemorySegment.h"
#include "StepResult.h"
#include "UpdateLog.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

/** The progress value the steps store into (0.0 to 1.0, negative for "busy"). It is written
    on the update thread and shown on the message thread, so every store is one atomic write.
*/
using ProgressValue = std::atomic<double>;

/** The step-wise update contract the panel drives, one call per pass of its thread.
    Besides the operations it carries what every update needs: the embedded firmware image,
    the writable flash segments, the byte counter of the running phase, the wait between two
    calls and the text of the final message box.
*/
class Updater
{
public:
    Updater();
    virtual ~Updater();

    /** True while a bootloader is remembered by the last scan. Sends nothing. */
    virtual bool isDevicePresent() = 0;

    /** Polls the bus: 0 nothing changed, 1 the remembered device changed,
        -1 more than one bootloader is connected. */
    virtual int scan() = 0;

    virtual int initialise (ProgressValue* progress) = 0;
    virtual int erase (ProgressValue* progress) = 0;
    virtual int program (ProgressValue* progress) = 0;
    virtual int tidyUp (ProgressValue* progress) = 0;

    /** Reads and parses the bootloader's flash layout: 0 on success, anything else is a failure. */
    virtual int readMemoryLayout() = 0;

    //==============================================================================
    juce::Array<MemorySegment> segments;
    int32_t pollInterval = 50;              // milliseconds the panel waits after each call
    const uint8_t* firmwareData = nullptr;  // the embedded image; static storage, not owned
    uint32_t firmwareSize = 0;
    uint32_t firmwareBase = 0;              // where the image's first byte is written
    uint32_t offset = 0;                    // bytes erased or written so far in the running phase
    juce::String resultMessage;
    // The record of the update, when one is kept. Set on the update thread and read on
    // whichever thread libusb reports an error from.
    std::atomic<UpdateLog*> log { nullptr };

    /** Adds an event to the update's record, if one is kept. */
    void note (const juce::String& event)   { if (auto* record = log.load()) record->add (event); }

    static const char* const firmwareVersion;

    /** The text shown after a successful update; it names the firmware version. */
    static juce::String successText();

private:
    JUCE_DECLARE_NON_COPYABLE (Updater)
};
