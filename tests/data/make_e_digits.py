#!/usr/bin/env python3
"""Writes the first N decimal places of e (default 100000) to standard output.

Independent of digit_churn: Python's own integers, sum of 1/k! by binary splitting
into one fraction P/Q, then floor(P * 10^(N+20) / Q) with 20 guard digits, which are
dropped. Usage: make_e_digits.py [N] > e_N.txt
"""
import math
import sys


def split(a, b):
    """P/Q = sum over a < k <= b of (a! / k!), with Q = b! / a!."""
    if b - a == 1:
        return 1, b
    m = (a + b) // 2
    p1, q1 = split(a, m)
    p2, q2 = split(m, b)
    return p1 * q2 + p2, q1 * q2


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)
    # Enough terms that 1/terms! < 10^-(n+20).
    terms, logf = 1, 0.0
    while logf < (n + 20) * math.log(10):
        terms += 1
        logf += math.log(terms)
    p, q = split(0, terms)  # e = 1 + P/Q
    scaled = (q + p) * 10 ** (n + 20) // q
    digits = str(scaled)
    assert digits[0] == "2"
    sys.stdout.write(digits[1 : n + 1] + "\n")


if __name__ == "__main__":
    main()
