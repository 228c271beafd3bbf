/*
 * Turns a dashboard address into an origin serialisation by WHATWG URL rules for http and https,
 * and refuses anything that is not a bare origin. parse_origin trims, drops tabs and newlines,
 * reads the scheme, skips slashes, cuts off the authority, allows only empty or ":" userinfo,
 * splits off and normalises the port, and hands the host text to parse_host. parse_host sends
 * bracketed text to ipv6_host and percent-decodes the rest. It requires UTF-8, maps the name with
 * domain_to_ascii, and reparses it as IPv4 when the last label is numeric. What follows the
 * authority must carry no query or fragment and resolve to "/". Every refusal carries the same
 * kNotAnOriginText.
 */
#include "app/dashboard_origin.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard_ascii.h"
#include "common/text.h"

namespace kestrune::app {
namespace {

using namespace ascii;

// Origins, by the WHATWG URL rules for the two special schemes we accept.

// An IPv4 number: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values that do
// not fit are reported as 2^40, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is never a number, so ipv4_host refuses "1..2".
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves nothing to read, and the loop then yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2), radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1), radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
    // Octal example: "0177" reads as "177", which is 1·64 + 7·8 + 7 = 127.
    if (radix != 16 && ascii_digit(c) && c - '0' < radix) digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    // Clamping stops long digit strings overflowing; 2^40 is above every limit that ipv4_host
    // applies.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether the host must go through the IPv4 parser: true when the last label is all
// decimal digits or reads as ipv4_number. For example, "foo.1" gives true, and ipv4_host then
// refuses it over "foo".
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Five or more parts, such as "1.2.3.4.5", are refused.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24 & 255),
                unsigned(address >> 16 & 255), unsigned(address >> 8 & 255),
                unsigned(address & 255));
  return std::string(text);
}

// Fills eight 16-bit pieces. compress marks the piece where "::" stood, and a dotted IPv4 tail
// fills two pieces. The result is the bracketed, compressed serialisation.
std::optional<std::string> ipv6_host(std::string_view in) {
  std::uint16_t address[8] = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  const auto end = [&](std::size_t k) { return k >= in.size(); };
  // A leading colon must begin "::", so "[:1]" is refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!end(p)) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece; a fifth is neither '.' nor ':' and is refused below.
    while (length < 4 && !end(p) && ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    // A '.' after hex digits starts an IPv4 tail; p rewinds so those digits are reread as decimal.
    if (at(p) == '.' && !end(p)) {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail needs two free pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (!end(p)) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end(p) || !ascii_digit(at(p))) return std::nullopt;
        while (!end(p) && ascii_digit(at(p))) {
          const int digit = at(p) - '0';
          if (v4 < 0) {
            v4 = digit;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // Exactly four decimal parts are required; "[::1.2.3]" is refused.
      if (seen != 4) return std::nullopt;
      break;
    }
    // A ':' closes a piece, but a single ':' at the very end is refused.
    if (!end(p) && at(p) == ':') {
      ++p;
      if (end(p)) return std::nullopt;
    } else if (!end(p)) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end, last first. For "1::2:3", compress is 2, and
  // [1,0,2,3,0,0,0,0] becomes [1,0,0,0,0,0,2,3].
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  // best_length starts at 1 so a lone zero piece stays, and the strict '>' keeps the first of
  // equal runs. [1,0,0,2,0,0,3,0] prints "1::2:0:0:3:0".
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // In mid-address the piece before already wrote one ':'; at index 0 both colons are needed.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char text[8];
    // Pieces print as lower-case hex without leading zeros, up to "ffff".
    std::snprintf(text, sizeof text, "%x", unsigned(address[i]));
    out += text;
    if (i != 7) out += ":";
  }
  return out + "]";
}


// Rejects control bytes, space, DEL and delimiter characters left after mapping.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
}

// The checks of the URL standard's "domain to ASCII" that UTS #46 leaves as options and
// that it turns off: the hyphen rules and the DNS lengths (empty labels included). Every
// other error refuses the name: disallowed or unassigned code points, bad Punycode, an
// A-label that does not round-trip, a leading combining mark, the Bidi rule, joiners.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 processing to ASCII as the URL standard sets it: non-transitional (ß and ς
// stay themselves), CheckBidi and CheckJoiners on, no STD3 rules (the forbidden domain
// code points are checked afterwards, on the ASCII result).
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The first guess is four bytes per input byte plus 64. On U_BUFFER_OVERFLOW_ERROR, ICU reports
  // the length it needs, and the second call uses exactly that.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    // ICU functions return at once when the status passed in is already a failure, so status and
    // info are reset before the retry.
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  // Any error bit outside kIgnoredIdnaErrors refuses the name.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// An ASCII name with no "xn--" label is only lower-cased, so "Example.COM" becomes "example.com".
// Otherwise ICU maps the original text, which also checks A-labels such as "XN--BCHER-KVA".
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out = lower(domain);
  bool has_a_label = false;
  for (std::string_view label : split(out, '.')) has_a_label |= label.starts_with("xn--");
  if (!ascii || has_a_label) {
    const std::optional<std::string> mapped = uts46_to_ascii(domain);
    if (!mapped) return std::nullopt;
    out = lower(*mapped);
  }
  // A name that maps to nothing is refused.
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// A bracketed host goes to ipv6_host and keeps its brackets; "[::1" without ']' is refused.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  std::string decoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only complete %XX triples decode. A stray '%' or "%zz" stays literal and is then refused as
    // a forbidden character.
    if (input[i] == '%' && i + 2 < input.size() + 0 && ascii_hex(input[i + 1]) &&
        ascii_hex(input[i + 2])) {
      decoded += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      decoded += input[i];
    }
  }
  // Decoded bytes must form valid UTF-8, so "%FF.com" is refused.
  if (!is_utf8(decoded)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// A percent-encoded dot counts as a dot in any case, as in "%2E".
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Whether the path after the authority comes out as "/" once its dot segments are resolved.
bool path_is_root(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool at_end = i == path.size();
    if (!at_end && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view segment = path.substr(start, i - start);
    // ".." drops the previous segment, if any; at the end it leaves an empty one, so "/a/.." and
    // "/.." both resolve to root.
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.push_back("");
    } else if (single_dot(segment)) {
      if (at_end) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    start = i + 1;
  }
  // Exactly one empty segment means "/"; "//" leaves two and is refused.
  return segments.size() == 1 && segments[0].empty();
}

Result<std::string> parse_origin(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Tabs, CR and LF are dropped anywhere, so "loc\talhost" reads as "localhost".
  std::string input;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const auto bad = [] { return fail(std::string(kNotAnOriginText)); };

  // The scheme is a letter followed by letters, digits, '+', '-' or '.', and a ':' must end it.
  // "localhost:8080" then fails the http/https check.
  if (input.empty() || !ascii_alpha(input[0])) return bad();
  std::size_t p = 1;
  while (p < input.size() && (ascii_alpha(input[p]) || ascii_digit(input[p]) ||
                              input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return bad();
  const std::string scheme = lower(std::string_view(input).substr(0, p));
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = std::string_view(input).substr(p + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // The authority ends at the first '/', '\\', '?' or '#'.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the userinfo, which must be empty or ":"; in "a@b@localhost" the userinfo is
  // "a@b", which is refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return bad();
    authority.remove_prefix(at + 1);
  }

  // Takes the first colon outside brackets, so IPv6 colons stay in the host; "8080:80" then fails
  // the digit check.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return bad();
  std::string port;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    for (char c : digits) {
      if (!ascii_digit(c)) return bad();
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // The size test runs first, so stoul only ever sees five digits; "65536" is refused.
    if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535)) {
      return bad();
    }
    const std::string_view default_port = scheme == "http" ? "80" : "443";
    if (!digits.empty() && digits != default_port) port = digits;
  }
  const std::optional<std::string> host = parse_host(host_text);
  if (!host) return bad();

  // Even an empty query or fragment ("/?" or "#") refuses the address.
  if (after.find_first_of("?#") != std::string_view::npos) return bad();
  if (!path_is_root(after)) return bad();
  return scheme + "://" + *host + (port.empty() ? "" : ":" + port) + "/";
}

}  // namespace

Result<std::string> dashboard_origin(std::string_view server_url) {
  return parse_origin(server_url);
}

}  // namespace kestrune::app
