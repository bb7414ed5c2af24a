// The Windows program's entry point (the linker's --entry, cmake/windows/ConfinedDllSearch.cmake),
// ahead of the C runtime's own: nothing of the program, JUCE's static initialisers included, has
// run yet.
#include <windows.h>

extern "C" int WinMainCRTStartup (void);

/** Windows looks for a DLL by bare name in the program's folder first, so whatever sits beside
    the program under the name of a DLL that is loaded later (JUCE loads d2d1 and DWrite by
    name, and every DLL the program imports but kernel32 and the C runtime is delay-loaded)
    would run inside it. From here on every such lookup goes to System32 alone.

    Windows 7 has SetDefaultDllDirectories only with update KB2533623, so it is looked up rather
    than imported; without it, the current folder at least is taken off the search.
*/
extern "C" int zq4WindowsEntry (void)
{
    using SetDefaultDllDirectoriesFunction = BOOL (WINAPI*) (DWORD);
    auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction> (
        reinterpret_cast<void*> (GetProcAddress (GetModuleHandleW (L"kernel32.dll"), "SetDefaultDllDirectories")));

    if (setDefaultDllDirectories == nullptr || ! setDefaultDllDirectories (LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryW (L"");

    // JUCE takes user32's newer functions (the per-monitor DPI ones among them) from the loaded
    // module, found with GetModuleHandle, and does without them when it is not there yet; with
    // user32 delay-loaded it might not be.
    LoadLibraryW (L"user32.dll");

    return WinMainCRTStartup();
}
