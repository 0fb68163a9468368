// big_int -- an owned mpz_t.
#pragma once

#include <gmp.h>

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
