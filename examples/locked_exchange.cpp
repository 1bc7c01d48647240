// Sends one line to a device that other programs share, and prints the line that comes
// back, holding the device's lock "exchange" meanwhile so no other program's exchange
// interleaves with this one.
//
//   locked_exchange SERIAL LINE
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <kest/client.hpp>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// Reads up to and without the first line end.
std::string read_line(kest_socket s) {
    std::string line;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: locked_exchange SERIAL LINE\n";
        return 2;
    }
    try {
        kest::client client;
        const kest::device device = client.locate(argv[1]);
        kest::connection stream = client.open(device);

        // The lock expires by itself should this program die holding it.
        const auto hold = 5s;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!client.lock(device, "exchange", hold)) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::cerr << "locked_exchange: the device stayed locked\n";
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
        const std::string request = std::string(argv[2]) + '\n';
        send(stream.native_handle(), request.data(), request.size(), 0);
        const std::string reply = read_line(stream.native_handle());
        client.unlock(device, "exchange");
        std::cout << reply << '\n';
        return 0;
    } catch (const kest::error& e) {
        std::cerr << "locked_exchange: " << e.what() << '\n';
        return 1;
    }
}
