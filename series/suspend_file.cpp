// suspend_file -- writer and reader of the suspend file.
#include "series/suspend_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "output/console.h"
#include "platform/cpus.h"
#include "platform/file_sink.h"
#include "platform/file_source.h"
#include "platform/threads.h"
#include "series/checkpoint.h"

namespace {

void put_le(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The state's bytes on their way to the file, hashed as they go. In a new regular file a
// run of zero limbs is left as a hole, which reads as zeros and costs no write: a fresh
// run's saved start is almost all zeros.
struct image_out {
    file_sink& sink;
    stream_hash hash;

    bool put(const void* p, std::size_t n) {
        hash.add(p, n);
        return sink.put(p, n);
    }
    bool put_zeros(std::size_t n) {
        hash.add_zeros(n);
        return sink.zeros(n);
    }
};

// The limbs little-endian; written straight from memory on little-endian machines.
bool write_limbs(image_out& out, const limb* v, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        if (!out.sink.makes_holes()) return out.put(v, n * sizeof(limb));
        // Runs of zero limbs (a term's leading ones, say) as holes, a block at a time.
        constexpr std::size_t block = 16384;
        for (std::size_t i = 0; i < n;) {
            const std::size_t m = std::min(block, n - i);
            const bool zero = std::all_of(v + i, v + i + m, [](limb l) { return l == 0; });
            if (!(zero ? out.put_zeros(m * sizeof(limb)) : out.put(v + i, m * sizeof(limb)))) return false;
            i += m;
        }
        return true;
    } else {
        unsigned char buf[4096];
        for (std::size_t i = 0; i < n;) {
            std::size_t m = 0;
            for (; m + 4 <= sizeof buf && i < n; m += 4, ++i) put_le(buf + m, v[i], 4);
            if (!out.put(buf, m)) return false;
        }
        return true;
    }
}

// m limbs as the file has them (little-endian) into the machine's order, in place.
void from_file_order(limb* v, std::size_t m) {
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t j = 0; j < m; ++j) v[j] = static_cast<limb>(get_le(reinterpret_cast<unsigned char*>(v + j), 4));
    }
}

constexpr std::size_t limb_block = 16384;

// n limbs into v, which comes zeroed (calloc), a block at a time, by `read(p, bytes)`;
// false where one is not below 10^9. A block of zeros is not copied, so the pages it
// falls on stay untouched and take no memory: a saved start's arrays are zeros but for
// one limb, and a later term's leading limbs are. A block for which `hole(bytes)` is
// true (it passed over it unread) is taken as zeros. `data_end` is raised to the end
// of each block that holds a limb other than 0.
template <class Read, class Hole>
bool read_limbs(Read&& read, Hole&& hole, limb* v, std::size_t n, stream_hash& hash, std::size_t& data_end) {
    std::vector<limb> buf(std::min(limb_block, n));
    for (std::size_t i = 0; i < n;) {
        const std::size_t m = std::min(limb_block, n - i);
        if (hole(m * sizeof(limb))) {
            hash.add_zeros(m * sizeof(limb));
            i += m;
            continue;
        }
        if (!read(buf.data(), m * sizeof(limb))) return false;
        hash.add(buf.data(), m * sizeof(limb));
        if (!std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m), [](limb l) { return l == 0; })) {
            from_file_order(buf.data(), m);
            if (!std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m),
                             [](limb l) { return l < limb_base; }))
                return false;
            std::copy_n(buf.data(), m, v + i);
            data_end = i + m;
        }
        i += m;
    }
    return true;
}

bool read_limbs(file_source& f, limb* v, std::size_t n, stream_hash& hash, std::size_t& data_end) {
    return read_limbs([&f](void* p, std::size_t bytes) { return f.get(p, bytes); },
                      [](std::size_t) { return false; }, v, n, hash, data_end);
}

// n bytes at fd's offset moved by `io` (pread or pwrite) from or to b, the offset moved
// past them; false where they cannot all be.
template <class Byte, class Io>
bool all_at(Io io, int fd, Byte* b, std::size_t n, std::uint64_t& offset) {
    while (n > 0) {
        const ssize_t r = io(fd, b, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

bool read_at(int fd, void* p, std::size_t n, std::uint64_t& offset) {
    return all_at(pread, fd, static_cast<unsigned char*>(p), n, offset);
}

bool write_at(int fd, const void* p, std::size_t n, std::uint64_t& offset) {
    return all_at(pwrite, fd, static_cast<const unsigned char*>(p), n, offset);
}

// A regular file's bytes from `offset` on, read where they hold data and taken as zeros
// where they fall in a hole, which is not read: a read of a hole fills the page cache
// with pages of zeros, and a fresh run's saved start is almost all hole (at 2 10^9
// places, 1.8 GB of it, which cost seconds of the resumption's load before the
// checkpoint was reached).
struct file_limbs {
    int fd;
    std::uint64_t offset;
    std::uint64_t size;  // the file's, as it was opened: nothing past it is taken as a hole
    std::uint64_t data = 0, hole = 0;  // the data known to lie in [data, hole)
    bool holes_known = true;           // else every byte is read
    file_source* source = nullptr;     // else read by offset from fd, through the cache

    // Whether [offset, offset + bytes) lies wholly in a hole.
    bool in_hole(std::size_t bytes) {
        if (!holes_known || offset + bytes > size) return false;
        if (offset >= hole) {
            const off_t d = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
            if (d < 0) {
                // Past the last data: a hole up to the end. Without the seek's support,
                // no holes are known.
                if (errno != ENXIO) holes_known = false;
                return errno == ENXIO;
            }
            const off_t h = lseek(fd, d, SEEK_HOLE);
            if (h < 0) {
                holes_known = false;
                return false;
            }
            data = static_cast<std::uint64_t>(d);
            hole = static_cast<std::uint64_t>(h);
        }
        return offset < data && offset + bytes <= data;
    }
    bool get(void* p, std::size_t n) {
        if (!source) return read_at(fd, p, n, offset);
        offset += n;
        return source->get(p, n);
    }
    // Past [offset, offset + bytes) where it lies wholly in a hole.
    bool skip_hole(std::size_t bytes) {
        if (!in_hole(bytes)) return false;
        offset += bytes;
        if (source) source->skip(bytes);
        return true;
    }
};

// As above, from a regular file: blocks that lie in a hole are hashed as zeros, unread.
bool read_limbs(file_limbs& in, limb* v, std::size_t n, stream_hash& hash, std::size_t& data_end) {
    return read_limbs([&in](void* p, std::size_t b) { return in.get(p, b); },
                      [&in](std::size_t b) { return in.skip_hole(b); }, v, n, hash, data_end);
}

// n limbs: `first`, then `rest` repeated, a block at a time.
bool write_repeated(image_out& out, repeated_limbs v, std::size_t n) {
    if (n == 0) return true;
    if (v.rest == 0) return write_limbs(out, &v.first, 1) && out.put_zeros((n - 1) * sizeof(limb));
    std::vector<limb> block(std::min<std::size_t>(n, 16384), v.rest);
    block[0] = v.first;
    for (std::size_t i = 0; i < n;) {
        const std::size_t m = std::min(block.size(), n - i);
        if (!write_limbs(out, block.data(), m)) return false;
        block[0] = v.rest;
        i += m;
    }
    return true;
}

}  // namespace

// The file a source holds, read from its start, hashed as it is read.
struct source_limbs {
    const state_source& source;
    std::uint64_t offset = 0;
    stream_hash hash;

    bool get(void* p, std::size_t n) { return read_at(source.fd_, p, n, offset); }
    // Past the header, hashed as the first read hashed it.
    bool skip_header() {
        unsigned char header[suspend_header_bytes];
        if (!get(header, sizeof header)) return false;
        hash.add(header, sizeof header);
        return true;
    }
    [[nodiscard]] std::size_t count() const { return static_cast<std::size_t>(source.count_); }
    // After both arrays: whether they were those first read.
    [[nodiscard]] bool intact() const { return hash.value() == source.hash_; }
};

state_source::~state_source() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// Both arrays from the source to the image, a block at a time; false where they are no
// longer those first read.
bool write_source_limbs(image_out& out, source_limbs& in) {
    const std::size_t n = in.count();
    std::vector<limb> buf(std::min(limb_block, 2 * n));
    if (!in.skip_header()) return false;
    for (std::size_t i = 0; i < 2 * n;) {
        const std::size_t m = std::min(limb_block, 2 * n - i);
        if (!in.get(buf.data(), m * sizeof(limb))) return false;
        in.hash.add(buf.data(), m * sizeof(limb));
        from_file_order(buf.data(), m);
        if (!write_limbs(out, buf.data(), m)) return false;
        i += m;
    }
    return in.intact();
}

// A state's limbs from its arrays, or, where `repeated` or `source` is given, without
// them; and the checkpoint that goes with it, if any.
struct image_limbs {
    const series_state& state;
    std::uint32_t k = 0;
    const repeated_limbs* repeated = nullptr;  // the sum's and the term's
    const split_checkpoint* checkpoint = nullptr;
    const state_source* source = nullptr;
};

void put_header(unsigned char* header, const result_settings& settings, std::uint64_t elapsed_ms, std::uint32_t k) {
    put_le(header + 0, settings.digits, 4);
    put_le(header + 4, settings.format, 4);
    put_le(header + 8, settings.lead, 4);
    put_le(header + 12, elapsed_ms, 8);
    put_le(header + 20, k, 4);
}

// The state's image into fd, a new file, through the page cache: the arrays in parts
// on `threads` threads at once, blocks of zero limbs left as holes, and hashed on one
// more beside them. Each thread first touches the cache pages it fills, which on this
// kind of machine cost more than the copy: one thread took 3 s for 0.9 GB (see
// touch_pages). Little-endian machines only, whose limbs are the file's bytes.
bool write_image_at_once(int fd, const series_state& state, const result_settings& settings, std::uint64_t& hash,
                         unsigned threads) {
    unsigned char header[suspend_header_bytes];
    put_header(header, settings, state.elapsed_ms, state.k);
    const auto n = static_cast<std::size_t>(state.count);
    std::uint64_t at = 0;
    if (!write_at(fd, header, sizeof header, at)) return false;
    // Limb i of both arrays together: the sum's first, then the term's.
    auto limb_at = [&](std::size_t i) { return i < n ? state.sum.get() + i : state.term.get() + (i - n); };
    std::atomic<bool> failed{false};
    auto part = [&](std::size_t from, std::size_t to) {
        while (from < to && !failed.load()) {
            // A block within one array.
            const std::size_t end = std::min({to, from + limb_block, from < n ? n : 2 * n});
            const limb* v = limb_at(from);
            if (!std::all_of(v, v + (end - from), [](limb l) { return l == 0; })) {
                std::uint64_t offset = suspend_header_bytes + 4 * std::uint64_t{from};
                if (!write_at(fd, v, (end - from) * sizeof(limb), offset)) failed.store(true);
            }
            from = end;
        }
    };
    const std::size_t share = (2 * n / std::max(1u, threads) + limb_block - 1) / limb_block * limb_block;
    auto all_from = [&](auto& self, unsigned lo, unsigned hi) -> void {
        if (hi - lo == 1) return part(std::min(2 * n, lo * share), std::min(2 * n, (lo + 1) * share));
        const unsigned mid = lo + (hi - lo) / 2;
        run_both(true, [&] { self(self, lo, mid); }, [&] { self(self, mid, hi); });
    };
    stream_hash h;
    run_both(
        true, [&] { all_from(all_from, 0, std::max(1u, threads)); },
        [&] {
            h.add(header, sizeof header);
            h.add(state.sum.get(), n * sizeof(limb));
            h.add(state.term.get(), n * sizeof(limb));
        });
    if (failed.load() || ftruncate(fd, static_cast<off_t>(suspend_header_bytes + 8 * std::uint64_t{n})) != 0)
        return false;
    hash = h.value();
    return true;
}

// `state_hash`, if given, receives the hash of the header and the arrays as written.
// `direct`: past the page cache where the file system allows (see file_sink).
bool write_image(int fd, bool new_file, const image_limbs& limbs, const result_settings& settings,
                 std::uint64_t* state_hash = nullptr, bool direct = true) {
    const series_state& state = limbs.state;
    unsigned char header[suspend_header_bytes];
    put_header(header, settings, state.elapsed_ms, limbs.k);
    auto n = static_cast<std::size_t>(state.count);
    file_sink sink(fd, new_file, direct);
    image_out out{sink, {}};
    if (!out.put(header, sizeof header)) return false;
    bool ok = false;
    if (limbs.repeated) {
        ok = write_repeated(out, limbs.repeated[0], n) && write_repeated(out, limbs.repeated[1], n);
    } else if (limbs.source) {
        source_limbs in{*limbs.source, 0, {}};
        ok = in.count() == n && write_source_limbs(out, in);
    } else {
        ok = write_limbs(out, state.sum.get(), n) && write_limbs(out, state.term.get(), n);
    }
    if (!ok) return false;
    if (state_hash) *state_hash = out.hash.value();
    if (limbs.checkpoint && !write_checkpoint(sink, *limbs.checkpoint, settings.digits, out.hash.value()))
        return false;
    return sink.finish();
}

// Follows symbolic links to the file they finally name, which need not exist yet.
std::string resolve_links(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
        if (n <= 0) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next[0] != '/') {
            auto slash = path.rfind('/');
            if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        }
        path = next;
    }
    return path;
}

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A device or FIFO is written in place: it cannot be replaced, only written to.
save_result save_in_place(const std::string& path, const image_limbs& state, const result_settings& settings) {
    // Non-blocking open, so that a FIFO nobody reads fails instead of stalling the run.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return save_result::open_failed;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    bool ok = write_image(fd, false, state, settings);
    ok = close(fd) == 0 && ok;
    return ok ? save_result::saved : save_result::write_failed;
}

save_result save_image(const image_limbs& state, const result_settings& settings, const std::string& named) {
    const std::string path = resolve_links(named);
    struct stat existing{};
    bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return save_in_place(path, state, settings);

    const std::string folder = folder_of(path);
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return save_result::open_failed;
    // The permissions the file would have had if written directly, or those it has.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = fchmod(fd, mode) == 0;
    ok = write_image(fd, true, state, settings) && ok;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return save_result::write_failed;
    }
    // Make the rename itself durable.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return save_result::saved;
}

}  // namespace

save_result save_state(const series_state& state, const result_settings& settings, const std::string& path,
                       const split_checkpoint* checkpoint) {
    return save_image({state, state.k, nullptr, checkpoint}, settings, path);
}

save_result save_state_from(const state_source& source, const series_state& state, const result_settings& settings,
                            const std::string& path, const split_checkpoint* checkpoint) {
    return save_image({state, state.k, nullptr, checkpoint, &source}, settings, path);
}

save_result save_repeated_state(const series_state& state, std::uint32_t k, repeated_limbs sum, repeated_limbs term,
                                const result_settings& settings, const std::string& path,
                                const split_checkpoint* checkpoint) {
    const repeated_limbs both[2] = {sum, term};
    return save_image({state, k, both, checkpoint}, settings, path);
}

run_status load_state(std::FILE* file, result_settings& settings, series_state& state,
                      split_checkpoint* checkpoint, bool* start) {
    unsigned char header[suspend_header_bytes];
    bool complete = std::fread(header, 1, sizeof header, file) == sizeof header;
    auto damaged = [] {
        write_console(text::file_damaged);
        return run_status::damaged_file;
    };
    if (!complete) return damaged();
    const auto digits = static_cast<std::uint32_t>(get_le(header + 0, 4));
    const auto format = static_cast<std::uint32_t>(get_le(header + 4, 4));
    const auto lead = static_cast<std::uint32_t>(get_le(header + 8, 4));
    const std::uint64_t elapsed = get_le(header + 12, 8);
    const auto k = static_cast<std::uint32_t>(get_le(header + 20, 4));
    if (format > 3 || digits == 0 || digits > max_digits) return damaged();
    const std::int32_t count = limb_count(digits);
    // Each pass past k = 10^9 moves the term's leading limb down at least one place,
    // so the divisor grows by at most count + 2 more; it must not wrap to zero.
    if (k > 0xFFFFFFFFu - static_cast<std::uint32_t>(count) - 2u) return damaged();
    // A regular file too short for its limbs is damaged; no need to allocate them first.
    const auto n = static_cast<std::size_t>(count);
    struct stat st{};
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) < suspend_header_bytes + 8 * std::uint64_t{n})
        return damaged();
    if (!allocate_limbs(state, count)) {
        write_console(text::no_memory);
        return run_status::no_memory;
    }
    stream_hash hash;
    hash.add(header, sizeof header);
    bool read = false;
    std::size_t sum_end = 0, term_end = 0;  // past the last limb either may hold other than 0
    // From here on, a regular file is read by offset and past the page cache where it
    // can be (file_source).
    file_source source(file);
    if (source.offset() >= 0) {
        file_limbs in{source.fd(), static_cast<std::uint64_t>(source.offset()), static_cast<std::uint64_t>(st.st_size)};
        in.source = &source;
        read = read_limbs(in, state.sum.get(), n, hash, sum_end) && read_limbs(in, state.term.get(), n, hash, term_end);
    } else {
        read = read_limbs(source, state.sum.get(), n, hash, sum_end) &&
               read_limbs(source, state.term.get(), n, hash, term_end);
    }
    if (!read) {
        release_limbs(state);
        return damaged();
    }
    if (checkpoint != nullptr) {
        checkpoint_read found = checkpoint_read::none;
        try {
            found = read_checkpoint(source, digits, hash.value(), *checkpoint);
        } catch (const std::bad_alloc&) {
            release_limbs(state);
            write_console(text::no_memory);
            return run_status::no_memory;
        }
        // A checkpoint intact in itself that belongs to other limbs than these: the
        // state part is damaged, and computing from it would write wrong places.
        if (found == checkpoint_read::damaged) {
            release_limbs(state);
            return damaged();
        }
        if (found == checkpoint_read::none) *checkpoint = split_checkpoint{};
    }
    settings.digits = digits;
    settings.format = format;
    settings.lead = lead;
    state.elapsed_ms = elapsed;
    state.k = k;
    state.lead_index = 0;
    // The loop's start, told from the blocks read: a scan of both arrays would first
    // touch every page of them (a second at 2 10^9 places).
    if (start) {
        const limb* t = state.term.get();
        *start = k == 2 && sum_end == 0 && t[0] == limb_base / 2 &&
                 std::all_of(t + 1, t + std::max<std::size_t>(term_end, 1), [](limb l) { return l == 0; });
    }
    return run_status::ok;
}

run_status read_limbs_again(const state_source& source, series_state& state) {
    if (!source.held()) return run_status::damaged_file;
    if (!allocate_limbs(state, source.count_)) return run_status::no_memory;
    source_limbs in{source, 0, {}};
    const std::size_t n = in.count();
    struct stat st{};
    bool ok = in.skip_header() && fstat(source.fd_, &st) == 0;
    if (ok) {
        // Its holes (a later term's leading zeros) are not read, as in load_state.
        file_limbs file{source.fd_, in.offset, static_cast<std::uint64_t>(st.st_size)};
        std::size_t data_end = 0;
        ok = read_limbs(file, state.sum.get(), n, in.hash, data_end) &&
             read_limbs(file, state.term.get(), n, in.hash, data_end) && in.intact();
    }
    if (!ok) {
        release_limbs(state);
        return run_status::damaged_file;
    }
    return run_status::ok;
}

bool set_state_aside(const series_state& state, const result_settings& settings, const std::string& path,
                     state_source& source) {
    const std::string folder = folder_of(resolve_links(path));
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string temp = folder + "/.digit_churn.XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        unlink(temp.c_str());
    }
    // Through the page cache, which keeps it while memory is free: a save reads it
    // back at once, where a copy past the cache would first come from the disk, and
    // take the longer from q to the saved message (bench/save_latency.py --state).
    std::uint64_t hash = 0;
    const bool written = std::endian::native == std::endian::little
                             ? write_image_at_once(fd, state, settings, hash, usable_cpus())
                             : write_image(fd, true, {state, state.k}, settings, &hash, false);
    if (!written) {
        close(fd);
        return false;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (source.fd_ >= 0) close(source.fd_);
    source.fd_ = fd;
    source.count_ = state.count;
    source.hash_ = hash;
    return true;
}
