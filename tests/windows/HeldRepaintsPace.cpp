// Run under Wine, where no vertical blank ever comes and HeldRepaints alone paints a window. A
// window whose every paint takes 50 ms, and that asks to be repainted all the time, runs for
// 3 s. Painting back to back would keep the message queue from ever running dry, and Wine then
// shows nothing new and takes no clicks. HeldRepaints leaves painting about half of the time
// (44 to 47 % seen, loaded machine or not); passing repaints on at the bar's pace regardless
// paints 68 to 82 % of it. The program fails above 60 %.
//   held-repaints-pace.exe    prints the share of the time spent painting; exit code 1 above 60 %
#include "HeldRepaints.h"
#include "MessageLoop.h"

#include <cstdio>

namespace
{
    class SlowWindow  : public juce::Component,
                        private juce::Timer
    {
    public:
        SlowWindow()
        {
            setOpaque (true);
            setSize (200, 100);
            startTimer (5);
        }

        void paint (juce::Graphics& g) override
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            g.fillAll (juce::Colours::black);
            juce::Thread::sleep (50);
            paintingMilliseconds += juce::Time::getMillisecondCounterHiRes() - started;
            ++paints;
        }

        double paintingMilliseconds = 0;
        int paints = 0;

    private:
        void timerCallback() override    { repaint(); }
    };
}

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;

    SlowWindow window;
    window.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    window.setVisible (true);
    HeldRepaints heldRepaints { window };

    if (! messageloop::pumpUntil ([&window] { return window.paints > 0; }, 20000))
    {
        std::printf ("the window was never painted\n");
        return 1;
    }

    window.paintingMilliseconds = 0;
    window.paints = 0;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    messageloop::pumpFor (3000);
    const auto share = window.paintingMilliseconds / (juce::Time::getMillisecondCounterHiRes() - started);

    std::printf ("%d paints in 3 s, %.0f %% of the time painting\n", window.paints, 100.0 * share);
    return share <= 0.6 ? 0 : 1;
}
