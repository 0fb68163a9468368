// The source that suspend files are read through: the file's bytes in order from the
// stream's position, direct or through the cache, from a regular file or a pipe.
#include "platform/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

constexpr std::size_t MB = std::size_t{1} << 20;

std::string pattern(std::size_t n) {
    std::string v(n, '\0');
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + i / 4093) | 1);
    return v;
}

// One step: n bytes read (skipped: passed over unread), or a read past the end.
struct step {
    bool skip;
    std::size_t n;
};

// Reads that start and end on and off the 4096-byte blocks and the 1 MB buffer, skips
// within the buffer and past it, and a read that runs into the end.
const std::vector<std::vector<step>> cases = {
    {{false, 5000}, {false, MB}, {false, 3}, {false, 2 * MB - 1000}},
    {{true, 100}, {false, 4096}, {true, MB + 4095}, {false, MB - 1}, {false, 1}},
    {{false, 3 * MB + 4096}},
    {{true, 3 * MB}, {false, 4096 + 100}},
};

}  // namespace

TEST(file_source, reads_the_bytes_in_order_direct_or_through_the_cache) {
    temp_folder tmp;
    // A header of 24 bytes read through the stream first, as the loader reads it.
    const std::string bytes = pattern(3 * MB + 4096 + 124);
    // The temporary folder and the build's own (one of them on a disk, as saves are);
    // tmpfs may refuse direct reads, which then go through the cache.
    for (const std::string& folder : {tmp.root(), std::string(".")}) {
        const std::string path = folder + "/source_" + std::to_string(getpid());
        write_file(path, bytes);
        for (bool direct : {true, false}) {
            for (std::size_t c = 0; c < cases.size(); ++c) {
                std::FILE* f = std::fopen(path.c_str(), "rb");
                ASSERT_NE(f, nullptr);
                char header[24];
                ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
                std::size_t at = sizeof header;
                {
                    file_source source(f, direct);
                    EXPECT_EQ(source.offset(), 24);
                    if (!direct) {
                        EXPECT_FALSE(source.direct());
                    }
                    for (const step& s : cases[c]) {
                        ASSERT_EQ(*source.left(), bytes.size() - at);
                        if (s.skip) {
                            source.skip(s.n);
                        } else {
                            std::string got(s.n, '\0');
                            ASSERT_TRUE(source.get(got.data(), s.n)) << "case " << c << " at " << at;
                            EXPECT_TRUE(got == bytes.substr(at, s.n)) << "case " << c << " at " << at
                                                                       << (source.direct() ? ", direct" : "");
                        }
                        at += s.n;
                    }
                    std::string past(bytes.size() - at + 1, '\0');
                    EXPECT_FALSE(source.get(past.data(), past.size())) << "case " << c;
                    at = bytes.size();
                }
                // The stream goes on where the source ended.
                EXPECT_EQ(ftello(f), static_cast<off_t>(at)) << "case " << c;
                std::fclose(f);
            }
        }
        unlink(path.c_str());
    }
}

TEST(file_source, a_pipe_is_read_as_it_comes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes = pattern(2 * MB + 5);
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
    });
    std::FILE* f = fdopen(fds[0], "rb");
    ASSERT_NE(f, nullptr);
    {
        file_source source(f);
        EXPECT_EQ(source.offset(), -1);
        EXPECT_FALSE(source.left());
        std::string got(bytes.size(), '\0');
        EXPECT_TRUE(source.get(got.data(), 100) && source.get(got.data() + 100, bytes.size() - 100));
        EXPECT_TRUE(got == bytes);
        char past;
        EXPECT_FALSE(source.get(&past, 1));
    }
    writer.join();
    std::fclose(f);
}
