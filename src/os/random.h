#pragma once

// Randomness from the operating system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::os {

// Fills the buffer with bytes from the system's random generator. The failure is the
// system's error text.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// A version 4 UUID made of 16 random bytes, in lower-case textual form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), or the system's error text.
std::expected<std::string, std::string> random_uuid_v4();

// `count` characters drawn uniformly from `alphabet` (at most 256 characters), or
// the system's error text.
std::expected<std::string, std::string> random_text(std::size_t count, std::string_view alphabet);

}  // namespace kestrune::os
