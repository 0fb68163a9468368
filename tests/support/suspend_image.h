// suspend_image -- suspend files built byte by byte, and the straight loop's states,
// independent of the program's own writer and loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct image_fields {
    std::uint32_t digits = 0, format = 0, lead = 1;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t k = 2;
    std::vector<std::uint32_t> sum, term;
    std::string tail;  // what follows the term: the program's checkpoint, if any
};

// The little-endian image: 24 header bytes, then the sum's and the term's limbs, then
// the tail.
[[nodiscard]] std::string suspend_image(const image_fields& f);

// Parses an image written by the program; false when it is shorter than 24 + 8 * count.
[[nodiscard]] bool parse_image(const std::string& bytes, image_fields& f);

// The state of a fresh computation of `digits` places after `passes` passes of the
// straight loop (add_term, then divide_term by the next k).
[[nodiscard]] image_fields straight_state(std::uint32_t digits, std::uint64_t passes);

// The first n decimal places held by a sum.
[[nodiscard]] std::string sum_digits(const std::vector<std::uint32_t>& sum, std::size_t n);

// Whatever moment the save came at, the file holds the straight loop's state at the k
// it names, for `digits` places.
void expect_sound_suspension(std::uint32_t digits, const std::string& file);
