#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/app_core.h"

namespace kestrune::shell {
namespace {

// A long answer reaches the page in pieces that each become a string of their own: a cut
// never splits a UTF-8 sequence, and the pieces together are the text.
TEST(AnswerPieces, CutsBetweenCharactersAndCoverTheText) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const std::string e_acute = "\xC3\xA9";        // two bytes
  struct Case {
    std::string text;
    std::size_t from, most, end;
  };
  const Case cases[] = {
      {"abcdef", 0, 4, 4},                   // plain bytes: cut where the room ends
      {"abcdef", 4, 4, 6},                   // the last piece: to the end
      {"ab" + smile + "cd", 0, 3, 2},        // inside the emoji: back to its first byte
      {"ab" + smile + "cd", 0, 4, 2},
      {"ab" + smile + "cd", 0, 5, 2},
      {"ab" + smile + "cd", 0, 6, 6},        // just after it
      {"a" + e_acute + "b", 0, 2, 1},
      {"a" + e_acute + "b", 1, 1, 2},        // no room for one character: cut where the room ends
      {"a\x80\x80\x80\x80\x80z", 0, 5, 5},   // not UTF-8: cut where the room ends
  };
  for (const Case& c : cases) {
    EXPECT_EQ(piece_end(c.text, c.from, c.most), c.end) << c.text << " from " << c.from << " most " << c.most;
  }

  // A long text of mixed widths, cut the way the bridge cuts it: each piece is whole
  // characters, none longer than the room, and nothing is lost or repeated.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "x" + e_acute + smile + "\xE2\x80\xA8";
  const std::size_t room = 997;  // lands inside characters
  std::string joined;
  std::size_t pieces = 0;
  for (std::size_t from = 0; from < text.size(); ++pieces) {
    std::size_t end = piece_end(text, from, room);
    ASSERT_GT(end, from);
    ASSERT_LE(end - from, room);
    ASSERT_NE(static_cast<unsigned char>(text[from]) & 0xC0, 0x80u) << "a piece starts inside a character";
    joined.append(text, from, end - from);
    from = end;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces, text.size() / room);
}

}  // namespace
}  // namespace kestrune::shell
