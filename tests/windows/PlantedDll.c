/* What a DLL planted beside the program would do: on being loaded, it leaves a mark beside
   itself (its own path with ".loaded" after it) and ends the process with exit code 86. The
   tests copy it under the name of every DLL the program loads that Windows does not protect. */
#include <windows.h>

BOOL WINAPI DllMain (HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void) reserved;

    if (reason == DLL_PROCESS_ATTACH)
    {
        wchar_t path[MAX_PATH + 8];
        DWORD length = GetModuleFileNameW (self, path, MAX_PATH);

        if (length > 0 && length < MAX_PATH)
        {
            lstrcatW (path, L".loaded");
            HANDLE mark = CreateFileW (path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);

            if (mark != INVALID_HANDLE_VALUE)
                CloseHandle (mark);
        }

        ExitProcess (86);
    }

    return TRUE;
}
