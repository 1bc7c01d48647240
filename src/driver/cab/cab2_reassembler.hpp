#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestd::driver::cab {

// Puts CAB2 messages together from their fragments, as they are captured. Frames that
// break the rules are dropped with a warning on "cab", and a message that lost a fragment
// is dropped, counted and told.
class cab2_reassembler {
public:
    // Takes one captured frame, putting what it carries of a message at the end of `out`, so
    // a batch of messages is assembled where it is handed on. True when the frame completed
    // a message; until then its bytes so far are the last pending() of `out`, and a message
    // dropped is taken out of `out` again.
    bool accept(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);
    std::size_t pending() const { return assembled; }

    // The same, one message at a time: the whole message when this frame completes one,
    // else nothing (an empty span). The span stays valid until the next call.
    std::span<const std::uint8_t> accept(std::span<const std::uint8_t> frame);

    std::uint64_t messages_cut() const { return cut_messages; }

private:
    void drop_cut(std::vector<std::uint8_t>& out);

    std::vector<std::uint8_t> own;  // for the one-at-a-time form
    std::uint16_t expected_sequence = 0;
    std::size_t message_length = 0;
    std::size_t assembled = 0;
    bool assembling = false;  // a first fragment came, its last not yet
    std::uint64_t cut_messages = 0;
};

}  // namespace kestd::driver::cab
