// The simulator's output: lines written in pieces by several threads still arrive whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "whole_lines.hpp"

namespace kestd::test {
namespace {

// The pipe is drained on its own thread so that the writers never block on a full pipe.
// whole_lines goes out of scope before the write end closes.
TEST(WholeLines, PiecesFromSeveralThreadsArriveAsWholeLines) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        // read returns 0 only after every write end is closed, so the reader must be joined after
        // the close below.
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    {
        kest::sim::whole_lines lines(ends[1]);
        // Unit-buffered, as standard error: every piece is handed on at once.
        auto writer = [&](char who) {
            std::ostream out(&lines);
            // With unitbuf, each << is flushed at once, so one line reaches lines in several
            // pieces that can interleave with the other thread's pieces.
            out << std::unitbuf;
            for (int i = 0; i < 2000; ++i) out << "kest-sim: " << who << ' ' << i << " done\n";
            // A text with no newline: if any of it reached the pipe, it would form a line that
            // fails the sscanf check below.
            out << "not ended";
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        a.join();
        b.join();
    }
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);

    std::istringstream text(received);
    // next[0] counts lines from 'a' and next[1] counts lines from 'b'. Each writer's lines must
    // arrive in order, from 0 to 1999.
    int next[2] = {0, 0};
    for (std::string line; std::getline(text, line);) {
        char who = 0;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "kest-sim: %c %d done", &who, &i), 2) << line;
        ASSERT_TRUE(who == 'a' || who == 'b') << line;
        EXPECT_EQ(i, next[who - 'a']++) << line;
        // sscanf ignores anything after "done", so comparing the exact text also rules out stray
        // characters inside the line.
        EXPECT_EQ(line, "kest-sim: " + std::string(1, who) + " " + std::to_string(i) + " done");
    }
    EXPECT_EQ(next[0], 2000);
    EXPECT_EQ(next[1], 2000);
}

}  // namespace
}  // namespace kestd::test
