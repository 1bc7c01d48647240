// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "driver/cab/link_state.hpp"

namespace kestd::driver::cab {

namespace {

// Npcap names a device "\Device\NPF_" followed by the adapter name, hence the substring.
template <typename Answer>
auto ask(const std::string& capture_name, Answer answer) -> decltype(answer(nullptr)) {
    // Starts with 16 KiB. When the list is larger, the call reports the size it needs, and the
    // buffer grows to that size before the call repeats. There are at most four calls in all,
    // since adapters may appear between calls.
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        const ULONG result = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, list, &size);
        if (result == ERROR_BUFFER_OVERFLOW) {
            buffer.assign(size, 0);
            continue;
        }
        if (result != NO_ERROR) return std::nullopt;
        for (const auto* a = list; a != nullptr; a = a->Next) {
            // The first adapter whose name occurs inside the capture name answers.
            if (capture_name.find(a->AdapterName) != std::string::npos) return answer(a);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> link_up(const std::string& capture_name) {
    return ask(capture_name, [](const IP_ADAPTER_ADDRESSES* a) -> std::optional<bool> {
        // Any operational status other than up reads as not up.
        return a->OperStatus == IfOperStatusUp;
    });
}

std::optional<int> link_mtu(const std::string& capture_name) {
    return ask(capture_name, [](const IP_ADAPTER_ADDRESSES* a) -> std::optional<int> {
        // A size outside 1 to 65535 is treated as unknown.
        if (a->Mtu == 0 || a->Mtu > 65535) return std::nullopt;
        return static_cast<int>(a->Mtu);
    });
}

}  // namespace kestd::driver::cab
