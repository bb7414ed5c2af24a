// One copy of the program keeping its record of updates, for the test in which two copies
// record into one file at once:
//   record-writer FILE NAME RUNS EVENTS
// Records RUNS runs of EVENTS events each, "NAME N ...", numbered from 0 through all the runs,
// and waits until they are written. Exit code 0 when they were.
#include <UpdateLog.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf (stderr, "usage: record-writer FILE NAME RUNS EVENTS\n");
        return 2;
    }

    const juce::String name (argv[2]);
    const int runs = juce::String (argv[3]).getIntValue();
    const int events = juce::String (argv[4]).getIntValue();
    const auto filler = juce::String::repeatedString ("x", 100);

    UpdateLog log (juce::File (juce::String::fromUTF8 (argv[1])), "record writer " + name);
    int number = 0;

    for (int run = 0; run < runs; ++run)
    {
        log.beginRun();

        for (int event = 0; event < events; ++event)
            log.add (name + " " + juce::String (number++) + " " + filler);
    }

    return log.flush (60000) ? 0 : 1;
}
