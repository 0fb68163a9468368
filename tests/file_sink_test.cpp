// The sink that saves are written through: exactly the bytes put, holes and all, direct
// or through the cache, and its failures reported.
#include "platform/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// One step of a write: n bytes of data (a pattern), or n zeros.
struct step {
    bool zeros;
    std::size_t n;
};

constexpr std::size_t MB = std::size_t{1} << 20;

// Steps that fall on and off the 4096-byte blocks and the 8 MB staging buffer, with runs
// of zeros short and long, in the middle and at the end.
const std::vector<std::vector<step>> cases = {
    {{false, 24}},
    {{false, 24}, {true, 100}, {false, 5}},
    {{false, 4000}, {true, 9000}, {false, 4096}, {true, 3 * 4096}},
    {{true, 4096 * 5 + 7}, {false, 1}},
    {{false, 8 * MB - 3}, {false, 10}, {true, 17 * MB + 5}, {false, 8 * MB + 4096}, {true, 1}},
    {{true, 12 * MB}},
};

std::vector<unsigned char> pattern(std::size_t n, std::size_t at) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(((at + i) * 131 + 7) | 1);
    return v;
}

// Writes the steps to a new file at `path`; its bytes, or "" where the sink failed.
// How the sink is asked to write.
enum class mode { direct, cached, unstaged };

std::string write_steps(const std::string& path, const std::vector<step>& steps, mode m, bool* went_direct) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    bool ok = true;
    {
        file_sink sink(fd, true, m == mode::direct, m != mode::unstaged);
        std::size_t at = 0;
        for (const step& s : steps) {
            ok = ok && (s.zeros ? sink.zeros(s.n) : sink.put(pattern(s.n, at).data(), s.n));
            at += s.n;
        }
        ok = ok && sink.finish();
        *went_direct = sink.direct();
    }
    close(fd);
    return ok ? read_file(path) : "";
}

std::string expected(const std::vector<step>& steps) {
    std::string e;
    for (const step& s : steps) {
        if (s.zeros) {
            e.append(s.n, '\0');
        } else {
            const auto p = pattern(s.n, e.size());
            e.append(p.begin(), p.end());
        }
    }
    return e;
}

}  // namespace

TEST(file_sink, writes_exactly_the_bytes_put_direct_through_the_cache_or_unstaged) {
    temp_folder tmp;
    // The temporary folder and the build's own (one of them on a disk, as saves are);
    // tmpfs may refuse direct writes, which then go through the cache.
    const std::vector<std::string> folders = {tmp.root(), "."};
    int n = 0;
    for (const std::string& folder : folders) {
        for (mode m : {mode::direct, mode::cached, mode::unstaged}) {
            for (std::size_t c = 0; c < cases.size(); ++c) {
                const std::string path = folder + "/sink_" + std::to_string(getpid()) + "_" + std::to_string(n++);
                bool went_direct = false;
                const std::string got = write_steps(path, cases[c], m, &went_direct);
                unlink(path.c_str());
                EXPECT_TRUE(got == expected(cases[c]))
                    << "case " << c << " in " << folder << (went_direct ? ", direct" : ", cached") << ": "
                    << got.size() << " bytes";
                if (m != mode::direct) {
                    EXPECT_FALSE(went_direct);
                }
            }
        }
    }
}

TEST(file_sink, a_failed_write_is_reported_and_nothing_more_is_written) {
    // A full device takes the descriptor as a new file would be taken (staged or not) or
    // in place, and refuses the bytes: the first write (at the buffer's end, at once, or
    // at finish) fails.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int way = 0; way < 3; ++way) {
        file_sink sink(fd, way != 2, true, way == 0);
        const auto data = pattern(9 * MB, 0);
        const bool put = sink.put(data.data(), data.size());
        EXPECT_FALSE(put && sink.zeros(5 * MB) && sink.finish()) << "way " << way;
        EXPECT_FALSE(sink.put(data.data(), 1));
    }
    close(fd);
}
