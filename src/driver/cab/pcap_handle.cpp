/*
 * Owns one capture handle from creation to close. The handle is created but not activated, so
 * callers set the snapshot length, buffer and modes and then activate it, as query_adapter does.
 * The library check comes first, so no capture call is made when the library cannot be used.
 */
#include "driver/cab/pcap_handle.hpp"

#include <stdexcept>

#include "driver/cab/capture_library.hpp"

namespace kestd::driver::cab {

pcap_handle::pcap_handle(const std::string& device_name) : device_name(device_name) {
    if (std::string why; !capture_library_usable(why)) throw std::runtime_error(why);
    char errors[PCAP_ERRBUF_SIZE] = "";
    handle = ::pcap_create(device_name.c_str(), errors);
    if (handle == nullptr) throw std::runtime_error(errors);
}

pcap_handle::~pcap_handle() { ::pcap_close(handle); }

std::string pcap_handle::error() const { return ::pcap_geterr(handle); }

bool pcap_handle::set_filter(const std::string& expression, std::string& why) {
    bpf_program program{};
    if (::pcap_compile(handle, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        why = "unable to compile cab filter: " + error();
        return false;
    }
    const bool installed = ::pcap_setfilter(handle, &program) == 0;
    if (!installed) why = "unable to set cab filter: " + error();
    ::pcap_freecode(&program);
    return installed;
}

}  // namespace kestd::driver::cab
