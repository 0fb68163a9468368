// options_fuzz -- the option parser on arbitrary command lines: the input, split at NUL
// bytes, is the argument vector after the program name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1, "digit_churn");
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    run_options options;
    run_status s = parse_options(static_cast<int>(args.size()), argv.data(), options);
    if (s == run_status::ok && options.digits > 0xFFFFFFFFu - 8) __builtin_trap();
    if (s == run_status::ok && options.format > 3) __builtin_trap();
    return 0;
}
