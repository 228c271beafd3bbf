/*
 * Decodes UTF-8 one character at a time with decode_first, which reports length 0 for anything
 * ill-formed: a bad lead byte, a cut or broken sequence, an over-long form, a surrogate or a value
 * past U+10FFFF. is_utf8 walks the whole string with it, while trim_white_space uses it from both
 * ends and stops at the first sequence that is not a well-formed white-space character.
 */
#include "common/text.h"

namespace kestrune {
namespace {

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character at the start of `text`; 0 length when it is not well-formed UTF-8.
struct Decoded {
  char32_t c = 0;
  std::size_t length = 0;
};

Decoded decode_first(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  // Each continuation byte adds six bits. For 0xE2 0x82 0xAC, c starts at 0x02, becomes 0x82 and
  // then 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, smallest = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, smallest = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!is_continuation(b)) return {};
    c = (c << 6) | (b & 0x3F);
  }
  // smallest rejects over-long forms: 0xC0 0xAF decodes to 0x2F, which is below 0x80.
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_first(bytes);
    if (d.length == 0) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_first(text);
    if (d.length == 0 || !is_white_space(d.c)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the first byte of the last character (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Decoded d = decode_first(text.substr(start));
    // A sequence that does not end exactly at the text's end (for example "x" followed by four
    // 0x80 bytes) is not a whole character, so trimming stops there.
    if (d.length != text.size() - start || !is_white_space(d.c)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace kestrune
