#include "driver/windows_adapters.hpp"

namespace kestd::driver {

const IP_ADAPTER_INFO* read_adapters_info(std::vector<unsigned char>& buffer, bool& ok) {
    ok = true;
    // An adapter may come between asking for the size and reading the list.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto* list = buffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
        ULONG size = static_cast<ULONG>(buffer.size());
        const ULONG result = ::GetAdaptersInfo(list, &size);
        if (result == ERROR_SUCCESS && list != nullptr) return list;
        if (result == ERROR_NO_DATA) return nullptr;
        if (result != ERROR_BUFFER_OVERFLOW || size <= buffer.size()) break;
        buffer.assign(size, 0);
    }
    ok = false;
    return nullptr;
}

}  // namespace kestd::driver
