#include <algorithm>
#include <vector>

#include "driver/cab/get_mac_address.hpp"
#include "driver/windows_adapters.hpp"

namespace kestd::driver::cab {

// Npcap names a device "\Device\NPF_" followed by the adapter name, hence the substring.
bool get_mac_address(const std::string& capture_name, mac_address& mac) {
    std::vector<unsigned char> buffer;
    bool ok = false;
    const IP_ADAPTER_INFO* adapters = read_adapters_info(buffer, ok);
    for (const IP_ADAPTER_INFO* a = adapters; a != nullptr; a = a->Next) {
        if (capture_name.find(a->AdapterName) == std::string::npos) continue;
        if (a->AddressLength != mac.size()) return false;
        std::copy_n(a->Address, mac.size(), mac.begin());
        return true;
    }
    return false;
}

}  // namespace kestd::driver::cab
