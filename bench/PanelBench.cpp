// The real panel with the real engine through a whole update against the emulated bootloader.
// Two figures of how long the message thread is kept from its work:
//  - every MessageManagerLock the update thread takes is timed from the moment it is gained
//    to its release (LockHolds.cpp, wrapped in at link time);
//  - a probe thread keeps posting messages and times how long the message thread takes to
//    run each one: what a user's click would wait for, holds and the message thread's own
//    work (painting, building the final box) included.
//
//   zq4-panel-bench [--timing f4|instant] [--bytes N] [--idle-ms N]
//
// --bytes writes only the first N bytes of the image (a short run); --idle-ms is how long the
// message thread is probed before the update starts, for comparison.
//
// Runs under umockdev's preload inside an X server; prints "name value" lines (seconds).

#include "LockHolds.h"
#include "MessageLoop.h"
#include "TestApplication.h"

#include <BinaryData.h>
#include <STM32USBUpdater.h>
#include <UIComponent.h>
#include <UserTexts.h>

#include <dfuse_emulator/EmulatedBus.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace dfuse_emulator;
using namespace messageloop;

namespace
{
    juce::JUCEApplicationBase* createTestApplication()
    {
        return new TestApplication();
    }

    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    //==============================================================================
    /** Posts one message at a time to the message thread and records how long each took to
        run, about every millisecond. */
    class LatencyProbe
    {
    public:
        struct Figures
        {
            int samples = 0;
            double median = 0, p99 = 0, maximum = 0;   // seconds
            Clock::time_point maximumPosted;           // when the slowest probe was posted
        };

        LatencyProbe()   { thread = std::thread ([this] { run(); }); }
        ~LatencyProbe()  { stop(); }

        void stop()
        {
            running = false;

            if (thread.joinable())
                thread.join();
        }

        /** The figures since the last call. */
        Figures take()
        {
            std::vector<Sample> samples;

            {
                const std::lock_guard<std::mutex> guard (lock);
                samples.swap (latencies);
            }

            Figures figures;
            figures.samples = int (samples.size());

            if (! samples.empty())
            {
                std::sort (samples.begin(), samples.end(),
                           [] (const Sample& a, const Sample& b) { return a.latency < b.latency; });
                figures.median = samples[samples.size() / 2].latency;
                figures.p99 = samples[std::min (samples.size() - 1, samples.size() * 99 / 100)].latency;
                figures.maximum = samples.back().latency;
                figures.maximumPosted = samples.back().posted;
            }

            return figures;
        }

    private:
        struct Sample
        {
            double latency;             // seconds
            Clock::time_point posted;
        };

        struct Probe
        {
            std::mutex lock;
            std::condition_variable ran;
            bool done = false;
            Clock::time_point posted, handled;
        };

        void run()
        {
            while (running)
            {
                auto probe = std::make_shared<Probe>();
                probe->posted = Clock::now();

                juce::MessageManager::callAsync ([probe]
                {
                    const std::lock_guard<std::mutex> guard (probe->lock);
                    probe->handled = Clock::now();
                    probe->done = true;
                    probe->ran.notify_all();
                });

                std::unique_lock<std::mutex> guard (probe->lock);

                while (! probe->done && running)
                    probe->ran.wait_for (guard, std::chrono::milliseconds (100));

                if (probe->done)
                {
                    const std::lock_guard<std::mutex> samplesGuard (lock);
                    latencies.push_back ({ std::chrono::duration<double> (probe->handled - probe->posted).count(), probe->posted });
                }

                guard.unlock();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

        std::atomic<bool> running { true };
        std::mutex lock;
        std::vector<Sample> latencies;
        std::thread thread;
    };

    //==============================================================================
    juce::Button* findUpdateButton (juce::Component& panel)
    {
        for (auto* child : panel.getChildren())
            if (child->getName() == "Update Button")
                return dynamic_cast<juce::Button*> (child);

        return nullptr;
    }

    /** Peak resident memory of this process, in bytes. */
    double peakResidentBytes()
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("VmHWM:", 0) == 0)
                return std::stod (line.substr (6)) * 1024.0;

        return 0;
    }

    void print (const char* name, double value)
    {
        std::printf ("%s %.9g\n", name, value);
    }

    void print (const std::string& prefix, const LatencyProbe::Figures& figures)
    {
        print ((prefix + "_samples").c_str(), figures.samples);
        print ((prefix + "_median").c_str(), figures.median);
        print ((prefix + "_p99").c_str(), figures.p99);
        print ((prefix + "_max").c_str(), figures.maximum);
    }

    void print (const std::string& prefix, const zq4bench::LockHoldFigures& figures)
    {
        print ((prefix + "_lock_holds").c_str(), figures.holds);
        print ((prefix + "_lock_hold_max").c_str(), figures.longestHold);
        print ((prefix + "_lock_hold_total").c_str(), figures.totalHold);
        print ((prefix + "_lock_acquire_max").c_str(), figures.longestAcquire);
    }

    //==============================================================================
    struct Options
    {
        std::string timing = "f4";
        uint32_t bytes = 0;      // 0: the whole image
        int idleMilliseconds = 2000;
    };

    std::optional<Options> parse (int argc, char** argv)
    {
        Options options;

        for (int i = 1; i < argc; i += 2)
        {
            if (i + 1 >= argc)
                return std::nullopt;

            const std::string name = argv[i], value = argv[i + 1];

            if (name == "--timing")       options.timing = value;
            else if (name == "--bytes")   options.bytes = uint32_t (std::strtoul (value.c_str(), nullptr, 10));
            else if (name == "--idle-ms") options.idleMilliseconds = std::atoi (value.c_str());
            else return std::nullopt;
        }

        if (! TimingProfile::named (options.timing))
            return std::nullopt;

        return options;
    }

    /** What was seen of the message thread at rest and during the update. */
    struct Watch
    {
        LatencyProbe::Figures restLatency, updateLatency;
        zq4bench::LockHoldFigures restHolds, updateHolds;
        Clock::time_point pressed;
        double secondsToBox = 0;
    };

    /** Watches the panel at rest, presses Update and watches it until the final box shows. */
    bool watchUpdate (UIComponent& panel, const Options& options, Watch& watch)
    {
        auto* button = findUpdateButton (panel);

        if (button == nullptr || ! pumpUntil ([button] { return button->isEnabled(); }, 10000))
        {
            std::fprintf (stderr, "zq4-panel-bench: the panel did not find the emulated bootloader\n");
            return false;
        }

        // The first paint (fonts, pictures) is start-up, not rest.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
        zq4bench::takeLockHoldFigures();

        LatencyProbe probe;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (options.idleMilliseconds);
        watch.restLatency = probe.take();
        watch.restHolds = zq4bench::takeLockHoldFigures();

        watch.pressed = Clock::now();
        button->triggerClick();

        if (! pumpUntil ([] { return findAlertWindow() != nullptr; }, 900000))
        {
            std::fprintf (stderr, "zq4-panel-bench: no final box\n");
            return false;
        }

        watch.updateLatency = probe.take();
        watch.updateHolds = zq4bench::takeLockHoldFigures();
        watch.secondsToBox = secondsSince (watch.pressed);
        return true;
    }

    /** Closes the final box as the user would; true when it reported success. */
    bool closeFinalBox (TestApplication& application)
    {
        auto* box = findAlertWindow();
        const bool complete = box->getName() == UserTexts::updateComplete;
        box->exitModalState (0);
        pumpUntil ([&application] { return application.quitRequests.load() > 0; }, 10000);
        return complete;
    }

    bool flashHoldsImage (const std::vector<uint8_t>& flash, size_t imageSize)
    {
        const auto* image = reinterpret_cast<const uint8_t*> (BinaryData::firmware_bin);
        return flash.size() >= imageSize && std::equal (image, image + imageSize, flash.begin());
    }

    int runUpdate (EmulatedBus& bus, EmulatedBus::DeviceId id, TestApplication& application, const Options& options)
    {
        // Created after the bus, so that the engine's libusb context sees it.
        auto engine = std::make_unique<STM32USBUpdater>();

        if (options.bytes > 0)
            engine->firmwareSize = std::min (engine->firmwareSize, options.bytes);

        const auto imageSize = size_t (engine->firmwareSize);
        auto panel = std::make_unique<UIComponent> (std::move (engine), nullptr);
        panel->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        panel->setVisible (true);

        Watch watch;

        if (! watchUpdate (*panel, options, watch))
            return 1;

        const bool complete = closeFinalBox (application);
        panel.reset();
        const bool written = flashHoldsImage (bus.flash (id), imageSize);

        std::printf ("run panel\n");
        print ("update_to_box", watch.secondsToBox);
        print ("complete", complete ? 1 : 0);
        print ("flash_ok", written ? 1 : 0);
        print ("idle_latency", watch.restLatency);
        print ("update_latency", watch.updateLatency);
        print ("update_latency_max_after_press",
               std::chrono::duration<double> (watch.updateLatency.maximumPosted - watch.pressed).count());
        print ("idle", watch.restHolds);
        print ("update", watch.updateHolds);
        print ("peak_rss_bytes", peakResidentBytes());
        print ("requests", double (bus.requestLog (id).size()));
        return complete && written ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    const auto options = parse (argc, argv);

    if (! options)
    {
        std::fprintf (stderr, "usage: zq4-panel-bench [--timing f4|instant] [--bytes N] [--idle-ms N]\n");
        return 2;
    }

    if (! EmulatedBus::isAvailable())
    {
        std::fprintf (stderr, "zq4-panel-bench: run under umockdev-wrapper\n");
        return 2;
    }

    EmulatedBus bus;
    DeviceConfig config;
    config.timing = *TimingProfile::named (options->timing);
    const auto id = bus.plug (config);

    // Set up as the program is, so that JUCE installs its X error handlers.
    juce::JUCEApplicationBase::createInstance = &createTestApplication;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<juce::JUCEApplicationBase> application (juce::JUCEApplicationBase::createInstance());

    const auto result = runUpdate (bus, id, *static_cast<TestApplication*> (application.get()), *options);
    application.reset();
    return result;
}
