// fixtures -- expected bytes from sources other than the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The first n decimal places of e (n up to 10^6), from the fixture made by
// data/make_e_digits.py.
[[nodiscard]] std::string e_digits(std::size_t n);

// The last divisor reported by a completed run's summary on standard error (0: none).
[[nodiscard]] std::uint32_t reported_k(const std::string& err);

// UTF-8 text encoded as Shift_JIS (code page 932) by the C library's iconv.
[[nodiscard]] std::string sjis(std::string_view utf8);

// A fresh empty folder under the system's temporary folder, removed with its contents
// when the object goes.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    [[nodiscard]] std::string path(std::string_view name) const;
    [[nodiscard]] const std::string& root() const { return root_; }

private:
    std::string root_;
};

[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
[[nodiscard]] bool file_exists(const std::string& path);
