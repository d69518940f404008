#include "platform/thread_name.h"

#ifdef _WIN32
#include "platform/win32_headers.h"

#include <iterator>
#else
#include <pthread.h>
#endif

namespace quorrin::platform {

void name_this_thread(const char* name)
{
#if defined(_WIN32)
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run
    // time so that older systems still start the program.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description)
        return;
    wchar_t wide[64] = {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, int(std::size(wide)) - 1);
    if (n > 0)
        set_description(::GetCurrentThread(), wide);
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

} // namespace quorrin::platform
