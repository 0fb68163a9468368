// fixtures -- the e fixture, the independent encoder, temporary folders.
#include "tests/support/fixtures.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Supplies the tests with expected data and scratch space. The digits of e are read from a file
// once and kept, and sjis turns expected messages into the program's CP932 bytes through iconv,
// which reported_k also uses to find its label. Failures in the set-up throw, while read_file
// gives an empty string for a file it cannot open.
std::string e_digits(std::size_t n) {
    static const std::string all = [] {
        std::string s = read_file(std::string(TEST_DATA_DIR) + "/e_1000000.txt");
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }();
    if (n > all.size()) throw std::out_of_range("the fixture holds fewer digits");
    return all.substr(0, n);
}

std::uint32_t reported_k(const std::string& err) {
    const std::string label = sjis("計算した階乗の最大 : ");
    const std::size_t at = err.find(label);
    // Zero stands for a missing label as well as for a value that is not purely digits.
    if (at == std::string::npos) return 0;
    const std::size_t from = at + label.size(), to = err.find('\n', from);
    const std::string number = err.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::stoul(number));
}

std::string sjis(std::string_view utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 in iconv");
    // CP932 takes at most two bytes a character, so twice the input's bytes is ample.
    std::string in(utf8), out(in.size() * 2 + 8, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("not encodable");
    // ol is the room left over: one three-byte character starts with 14 bytes, leaves 12 and
    // yields 2.
    out.resize(out.size() - ol);
    return out;
}

temp_folder::temp_folder() {
    std::string t = (std::filesystem::temp_directory_path() / "digit_churn_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so t holds the real name afterwards.
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = t;
}

temp_folder::~temp_folder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string temp_folder::path(std::string_view name) const { return root_ + "/" + std::string(name); }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}
