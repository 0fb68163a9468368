// big_int -- an owned mpz_t.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <utility>

class big_int {
public:
    big_int() { mpz_init(v_); }
    explicit big_int(unsigned long x) { mpz_init_set_ui(v_, x); }
    ~big_int() { mpz_clear(v_); }
    big_int(const big_int&) = delete;
    big_int& operator=(const big_int&) = delete;
    big_int(big_int&& o) noexcept {
        mpz_init(v_);
        mpz_swap(v_, o.v_);
    }
    big_int& operator=(big_int&& o) noexcept {
        mpz_swap(v_, o.v_);
        return *this;
    }
    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }
    void swap(big_int& o) noexcept { mpz_swap(v_, o.v_); }
    // Frees the digits now rather than at the end of the scope.
    void release() {
        mpz_clear(v_);
        mpz_init(v_);
    }

private:
    mpz_t v_;
};

// Words [from, to) of x (to at most x's size), its top zero words left out, as a number
// that reads x's digits in place: no copy, valid while x is and unchanged.
inline mpz_srcptr word_view(mpz_ptr view, mpz_srcptr x, std::size_t from, std::size_t to) {
    const mp_limb_t* p = mpz_limbs_read(x);
    while (to > from && p[to - 1] == 0) --to;
    return mpz_roinit_n(view, p + from, static_cast<mp_size_t>(to - from));
}
