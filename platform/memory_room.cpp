// memory_room -- /proc/meminfo, getrlimit and the control group's files.
#include "platform/memory_room.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The whole of a small file, or "" where it cannot be read.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The leading decimal count of text (spaces before it skipped); UINT64_MAX for none.
std::uint64_t leading_count(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data()) return UINT64_MAX;
    return v;
}

// The control group this process is in, by the line of /proc/self/cgroup for the
// hierarchy named (v2: the line "0::"), as a path under /sys/fs/cgroup.
std::string cgroup_dir(std::string_view proc_cgroup, bool v2) {
    std::istringstream lines{std::string(proc_cgroup)};
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (path.find("..") != std::string::npos) continue;
        if (v2 && line.compare(0, 3, "0::") == 0) return "/sys/fs/cgroup" + path;
        if (!v2) {
            // v1: the memory controller's line, among its comma-separated names.
            for (std::string_view rest = controllers; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                if (rest.substr(0, comma) == "memory") return "/sys/fs/cgroup/memory" + path;
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    return {};
}

// What the control group's limit leaves, v2 or v1, walking up to the root: a limit of
// an enclosing group holds too.
std::uint64_t cgroup_room() {
    const std::string self = read_text("/proc/self/cgroup");
    std::uint64_t room = UINT64_MAX;
    for (const bool v2 : {true, false}) {
        std::string dir = cgroup_dir(self, v2);
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
        const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
        while (!dir.empty() && dir.size() >= root.size()) {
            const std::uint64_t limit = cgroup_limit_of(read_text(dir + limit_file));
            if (limit != UINT64_MAX) {
                const std::uint64_t used = leading_count(read_text(dir + usage_file));
                const std::uint64_t left = used == UINT64_MAX ? limit : limit > used ? limit - used : 0;
                room = std::min(room, left);
            }
            if (dir.size() == root.size()) break;
            dir.resize(dir.rfind('/'));
        }
    }
    return room;
}

}  // namespace

std::uint64_t mem_available_of(std::string_view meminfo) {
    const std::size_t at = meminfo.find("MemAvailable:");
    if (at == std::string_view::npos) return UINT64_MAX;
    const std::uint64_t kb = leading_count(meminfo.substr(at + 13));
    return kb == UINT64_MAX || kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
}

std::uint64_t cgroup_limit_of(std::string_view text) { return leading_count(text); }

memory_room read_memory_room() {
    memory_room room;
    room.resident = std::min(mem_available_of(read_text("/proc/meminfo")), cgroup_room());
    std::uint64_t limit = UINT64_MAX;
    for (const int which : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(which, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limit = std::min<std::uint64_t>(limit, r.rlim_cur);
    }
    room.address_space = limit;
    return room;
}
