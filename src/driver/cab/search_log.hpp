#pragma once

#include <chrono>
#include <string>

namespace kestd::driver::cab {

// When this process last searched an adapter for devices. A device answers every search,
// also while it is open, and the answers reach the open driver's capture, where taken as
// data they would land in the middle of its stream. But a device's own messages may take
// the same shape: only for a while after a search is such a frame taken for an answer.
// Safe from any thread.
void note_search(const std::string& adapter);
bool searched_lately(const std::string& adapter);

// A find's window and then some, for a loaded machine.
inline constexpr std::chrono::seconds answers_expected_for{1};

}  // namespace kestd::driver::cab
