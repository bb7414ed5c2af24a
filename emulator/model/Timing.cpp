#include <dfuse_emulator/Timing.h>

namespace dfuse_emulator
{
    Milliseconds TimingProfile::eraseBusy (uint32_t sectorSize) const
    {
        if (sectorSize <= 16 * 1024)
            return erase16KBusy;

        if (sectorSize <= 64 * 1024)
            return erase64KBusy;

        if (sectorSize <= 128 * 1024)
            return erase128KBusy;

        return Milliseconds (erase128KBusy.count() * int64_t (sectorSize) / (128 * 1024));
    }

    Milliseconds TimingProfile::writeBusy (uint32_t length) const
    {
        return Milliseconds ((write2KBusy.count() * int64_t (length) + 2047) / 2048);
    }

    TimingProfile TimingProfile::instant()
    {
        TimingProfile profile;
        profile.name = "instant";
        return profile;
    }

    TimingProfile TimingProfile::f4()
    {
        // An F4 reports about 100 ms after an erase command and 104 ms after any other
        // download, whatever the real work takes: a sector erase goes on well beyond the
        // reported time, and the status request waits for it.
        TimingProfile profile;
        profile.name = "f4";
        profile.setAddressPollTimeout = 104;
        profile.erasePollTimeout = 100;
        profile.massErasePollTimeout = 100;
        profile.writePollTimeout = 104;
        profile.setAddressBusy = Milliseconds (0);
        profile.erase16KBusy = Milliseconds (250);
        profile.erase64KBusy = Milliseconds (550);
        profile.erase128KBusy = Milliseconds (1000);
        profile.massEraseBusy = Milliseconds (8000);
        profile.write2KBusy = Milliseconds (8);
        return profile;
    }

    std::optional<TimingProfile> TimingProfile::named (const std::string& name)
    {
        if (name == "instant")
            return instant();

        if (name == "f4")
            return f4();

        return std::nullopt;
    }
}
