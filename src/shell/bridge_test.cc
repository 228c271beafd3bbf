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

// A long answer cut by its longest list: the first piece is the answer with that list
// emptied where `path` says, the other pieces are lists whose items, in turn, fill it
// again; an answer that cannot be cut so (an item or the rest longer than a piece, no
// list, an error) is its text cut between characters. No piece is longer than the room.
TEST(AnswerPieces, ALongAnswerIsCutByItsLongestListWhereEveryPieceFits) {
  constexpr std::size_t kRoom = 120;
  auto items = [](int n, std::size_t width = 8) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"id", i}, {"t", std::string(width, 'a' + i % 26)}});
    return list;
  };
  struct Case {
    const char* what;
    Json envelope;  // null: an error, given as text only
    std::string text;
    Json path;      // null: cut as text
  };
  const std::string long_error = R"({"error":")" + std::string(400, 'e') + R"("})";
  Json two_lists = {{"ok", {{"a", items(12)}, {"b", items(11)}}}};
  const Case cases[] = {
      {"short: whole", {{"ok", {{"items", items(2)}}}}, "", nullptr},
      {"a list in an object", {{"ok", {{"supported", true}, {"items", items(30)}}}}, "", {"ok", "items"}},
      {"the longest of several lists, inside a list", {{"ok", {items(3), {{"rows", items(25)}}}}}, "", {"ok", 1, "rows"}},
      {"a key that is also a script object's own", {{"ok", {{"__proto__", items(20)}}}}, "", {"ok", "__proto__"}},
      {"an item longer than a piece", {{"ok", {{"items", items(10, 200)}}}}, "", nullptr},
      {"the rest longer than a piece", two_lists, "", nullptr},
      {"no list", {{"ok", {{"text", std::string(400, 'x')}}}}, "", nullptr},
      {"an error", nullptr, long_error, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.envelope.is_null() ? c.text : c.envelope.dump();
    AnswerPieces got = answer_pieces(text, c.envelope, kRoom);
    ASSERT_FALSE(got.pieces.empty());
    if (text.size() <= kRoom) {
      EXPECT_EQ(got.pieces, std::vector<std::string>{text});
      continue;
    }
    for (const std::string& piece : got.pieces) EXPECT_LE(piece.size(), kRoom);
    EXPECT_EQ(got.path, c.path);
    if (c.path.is_null()) {
      std::string joined;
      for (const std::string& piece : got.pieces) joined += piece;
      EXPECT_EQ(joined, text);
      continue;
    }
    Json whole = Json::parse(got.pieces.front());
    Json* list = &whole;
    for (const Json& step : c.path) {
      list = step.is_string() ? &(*list)[step.get<std::string>()] : &(*list)[step.get<std::size_t>()];
    }
    ASSERT_EQ(*list, Json::array());
    for (std::size_t i = 1; i < got.pieces.size(); ++i) {
      Json part = Json::parse(got.pieces[i]);
      ASSERT_TRUE(part.is_array() && !part.empty());
      for (Json& item : part) list->push_back(std::move(item));
    }
    EXPECT_EQ(whole, c.envelope);
    EXPECT_GT(got.pieces.size(), 2u);
  }
}

}  // namespace
}  // namespace kestrune::shell
