// suspend_file_fuzz -- the suspend-file loader on arbitrary file contents. A file it
// accepts must describe a state the loop can run: limbs below 10^9 and a k that cannot
// wrap before the term vanishes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/memory_file.h"
#include "series/suspend_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A real file, as the program opens one: the loader looks at its size.
    std::FILE* f = memory_file(data, size);
    if (f == nullptr) return 0;
    result_settings options;
    series_state state;
    run_status s = load_state(f, options, state);
    std::fclose(f);
    if (s == run_status::ok) {
        if (options.format > 3 || options.digits == 0 || state.count != limb_count(options.digits))
            __builtin_trap();
        for (std::int32_t i = 0; i < state.count; ++i)
            if (state.sum[i] >= limb_base || state.term[i] >= limb_base) __builtin_trap();
        if (state.k > 0xFFFFFFFFu - static_cast<std::uint32_t>(state.count) - 2u) __builtin_trap();
    }
    return 0;
}
