#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "orvik/line_io.h"

namespace {

std::vector<std::string> readAllFrom(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        // Split the input across writes so lines straddle reads.
        for (size_t i = 0; i < input.size(); i += 3) ::write(fds[1], input.data() + i, std::min<size_t>(3, input.size() - i));
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    orvik::readLines(fds[0], [&](std::string l) { lines.push_back(std::move(l)); });
    writer.join();
    ::close(fds[0]);
    return lines;
}

} // namespace

TEST(LineIo, ReaderStripsLineEndsAndSkipsBlankLines) {
    auto lines = readAllFrom("{\"a\":1}\r\n\n  \t \n \xC2\xA0\n {\"b\":2} \nlast");
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", " {\"b\":2} ", "last"}));
}

TEST(LineIo, ReaderRepairsBytesThatAreNotUtf8) {
    // A stray byte, a cut-short character, and a no-break space that is not blank once cut.
    auto lines = readAllFrom("{\"id\":\"a\xFF\"}\n\xE2\x82\r\n\xC2\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\":\"a\xEF\xBF\xBD\"}", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

TEST(LineIo, LongLinesAreWrittenWholeUnderConcurrentWriters) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    orvik::LineWriter w(fds[1]);
    const std::string a(300000, 'a'), b(300000, 'b');
    std::thread t1([&] { for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.writeLine(a)); });
    std::thread t2([&] { for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.writeLine(b)); });
    std::vector<std::string> lines;
    std::thread reader([&] { orvik::readLines(fds[0], [&](std::string l) { lines.push_back(std::move(l)); }); });
    t1.join();
    t2.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ASSERT_EQ(lines.size(), 10u);
    for (const auto& l : lines) EXPECT_TRUE(l == a || l == b);
}
