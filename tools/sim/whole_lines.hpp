#pragma once

#include <streambuf>
#include <string>

namespace kest::sim {

// A stream buffer that hands each thread's lines to a descriptor one whole line per write.
// kest-sim shares its standard error with the program it runs, and its threads report side by
// side: a line written in pieces could be cut by another writer's, and a test waiting for it
// would never see it. A line not yet ended by a newline waits for the rest.
class whole_lines : public std::streambuf {
public:
    explicit whole_lines(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;

private:
    void put(const char* text, std::size_t size);

    int fd_;
};

}  // namespace kest::sim
