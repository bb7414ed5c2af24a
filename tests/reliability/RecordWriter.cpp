// One copy of the program keeping its record of updates, for the test in which two copies
// record into one file at once:
//   record-writer FILE NAME RUNS EVENTS MEETING COPIES
// Records RUNS runs of EVENTS events each, "NAME N ...", numbered from 0 through all the runs,
// and waits until they are written. Before its last run it waits (at most a minute) until COPIES
// copies have come that far: each leaves NAME in the folder MEETING. Whichever copy the system
// lets run faster, every copy's last run is then recorded after the other copies' bulk, so the
// file must end with every copy's newest events. Exit code 0 when everything was written.
#include <UpdateLog.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
    bool meet (const juce::File& meeting, const juce::String& name, int copies)
    {
        if (! meeting.getChildFile (name).create())
            return false;

        for (int look = 0; look < 6000; ++look)
        {
            if (meeting.getNumberOfChildFiles (juce::File::findFiles) >= copies)
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return false;
    }
}

int main (int argc, char** argv)
{
    if (argc != 7)
    {
        std::fprintf (stderr, "usage: record-writer FILE NAME RUNS EVENTS MEETING COPIES\n");
        return 2;
    }

    const juce::String name (argv[2]);
    const int runs = juce::String (argv[3]).getIntValue();
    const int events = juce::String (argv[4]).getIntValue();
    const juce::File meeting (juce::String::fromUTF8 (argv[5]));
    const int copies = juce::String (argv[6]).getIntValue();
    const auto filler = juce::String::repeatedString ("x", 100);

    UpdateLog log (juce::File (juce::String::fromUTF8 (argv[1])), "record writer " + name);
    int number = 0;

    for (int run = 0; run < runs; ++run)
    {
        if (run == runs - 1 && ! (log.flush (60000) && meet (meeting, name, copies)))
            return 1;

        log.beginRun();

        for (int event = 0; event < events; ++event)
            log.add (name + " " + juce::String (number++) + " " + filler);
    }

    return log.flush (60000) ? 0 : 1;
}
