// start_thread -- a thread started where one is to be had.
#pragma once

#include <new>
#include <system_error>
#include <utility>

// Starts t (a std::thread or std::jthread) running f(args...). False where no thread is
// to be had: one that cannot start (std::system_error) or whose state cannot be
// allocated (std::bad_alloc); the caller then does the work itself, or leaves it.
template <class Thread, class... Args>
[[nodiscard]] bool try_start_thread(Thread& t, Args&&... args) {
    try {
        t = Thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}
