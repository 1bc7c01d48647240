#include <windows.h>

#include <string>

#include "driver/cab/capture_functions.hpp"
#include "driver/cab/capture_library.hpp"

namespace kestd::driver::cab {

namespace {

struct verdict {
    bool usable = false;
    std::string why;
};

// wpcap.dll is delay-loaded: a call into it loads it, and a library or function that is not
// there then raises a structured exception no C++ handler catches. So it is loaded and
// checked here first, from the folder Npcap installs it in.
verdict probe() {
    char system[MAX_PATH] = "";
    const UINT size = ::GetSystemDirectoryA(system, MAX_PATH);
    if (size > 0 && size < MAX_PATH) ::SetDllDirectoryA((std::string(system) + "\\Npcap").c_str());
    HMODULE library = ::LoadLibraryA("wpcap.dll");
    if (library == nullptr) {
        return {false, "wpcap.dll cannot be loaded (error " + std::to_string(::GetLastError()) +
                           "), is Npcap installed?"};
    }
    std::string missing;
    for (const char* name : capture_functions) {
        if (::GetProcAddress(library, name) != nullptr) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (missing.empty()) return {true, {}};  // stays loaded: the delay-load binds to it
    ::FreeLibrary(library);
    return {false, "wpcap.dll has no " + missing};
}

}  // namespace

bool capture_library_usable(std::string& why) {
    static const verdict once = probe();
    why = once.why;
    return once.usable;
}

}  // namespace kestd::driver::cab
