// parse_options -- the option parser.
#include "app/options.h"

#include <cstring>

#include "base/limb.h"

// Walks argv once from left to right, taking an option and its value as a pair. parse_options
// matches the option's name, then stores a path as it is or passes the value to parse_count,
// parse_format or parse_lead. Those write their output only on success, so a rejected value leaves
// the earlier setting alone. A bad argument sets bad_option and the walk goes on, so several
// mistakes still give one usage text.
bool parse_count(const char* s, std::uint32_t& value) {
    // White space as the C locale's isspace() knows it.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    std::uint64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // Checking after each digit keeps the magnitude entering a step at 4294967295 or less, so
        // ten times it plus 9 fits in 64 bits however long the input.
        magnitude = magnitude * 10 + static_cast<unsigned>(*s - '0');
        if (magnitude > 0xFFFFFFFFu) return false;
    }
    auto v = static_cast<std::uint32_t>(magnitude);
    // "-1" becomes 4294967295, which parse_options refuses as above max_digits.
    value = negative ? 0u - v : v;
    return true;
}

namespace {

bool parse_format(const char* s, std::uint32_t& format) {
    // A name's position is the code stored, so the order must match result_format: "raw" gives 2.
    static constexpr const char* names[] = {"text", "text2", "raw", "binary"};
    for (std::uint32_t code = 0; code < 4; ++code) {
        if (std::strcmp(s, names[code]) == 0) {
            format = code;
            return true;
        }
    }
    return false;
}

bool parse_lead(const char* s, std::uint32_t& lead) {
    if (std::strcmp(s, "yes") == 0) {
        lead = 1;
        return true;
    }
    if (std::strcmp(s, "no") == 0) {
        lead = 0;
        return true;
    }
    return false;
}

}  // namespace

run_status parse_options(int argc, const char* const* argv, run_options& o) {
    if (argc < 2) {
        write_usage();
        return run_status::usage;
    }
    int i = 1;
    while (i < argc) {
        const char* a = argv[i];
        bool known = std::strcmp(a, "-d") == 0 || std::strcmp(a, "-r") == 0 ||
                     std::strcmp(a, "-o") == 0 || std::strcmp(a, "-f") == 0 ||
                     std::strcmp(a, "-e") == 0;
        if (!known) {
            o.bad_option = true;
            // Steps over one argument only: in "-x -d 50" the pair after -x is still read.
            i += 1;
            continue;
        }
        if (i + 1 >= argc) {
            write_usage();
            return run_status::usage;
        }
        const char* v = argv[i + 1];
        switch (a[1]) {
            case 'd': {
                std::uint32_t digits = 0;
                // Counts from 2^32 - 8 up would overflow the limb count; they are refused.
                if (parse_count(v, digits) && digits <= max_digits)
                    o.digits = digits;
                else
                    o.bad_option = true;
                break;
            }
            case 'r': o.resume_path = v; break;
            case 'o': o.output_path = v; break;
            case 'f':
                if (!parse_format(v, o.format)) o.bad_option = true;
                break;
            case 'e':
                if (!parse_lead(v, o.lead)) o.bad_option = true;
                break;
        }
        i += 2;
    }
    if (o.bad_option) {
        write_usage();
        return run_status::usage;
    }
    return run_status::ok;
}
