#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <string_view>

#include "shell/answer_pieces.h"

namespace kestrune::shell {
namespace {

using Json = nlohmann::json;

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

// The page takes a long answer piece by piece, each naming its answer, its place and the
// number of pieces. A piece goes once and in turn: a request for one taken already (a
// stray request took it, or the page asks twice) or for one beyond the next breaks the
// answer, which is dropped, so the page's own next request is refused rather than
// answered short; another answer is untouched. A request that names no answer still
// held, or no piece, takes nothing.
TEST(AnswerPieces, APieceGoesOnceInTurnAndAnyOtherRequestBreaksItsAnswer) {
  using namespace std::chrono_literals;
  const auto t0 = LongAnswers::Clock::now();
  auto pieces = [](const std::string& tag) {
    return AnswerPieces{.pieces = {tag + "0", tag + "1", tag + "2", tag + "3"}, .path = Json::array({"ok", "items"})};
  };
  struct Ask {
    char answer;  // 'a' or 'b', or 'x' for a name never given
    Json index;
    Json expect;  // the piece's text, or the refusal
  };
  struct Case {
    const char* what;
    std::vector<Ask> asks;
    std::size_t left;  // answers still held at the end
  };
  const Json gone = kAnswerGone, incomplete = kAnswerIncomplete;
  const Case cases[] = {
      {"in turn, to the end", {{'a', 1, "a1"}, {'a', 2, "a2"}, {'a', 3, "a3"}, {'a', 4, gone}, {'b', 1, "b1"}}, 1},
      {"a stray takes the next piece: the owner's request for it is refused",
       {{'a', 1, "a1"}, {'a', 1, incomplete}, {'a', 2, gone}, {'b', 1, "b1"}}, 1},
      {"a piece asked twice", {{'a', 1, "a1"}, {'a', 2, "a2"}, {'a', 1, incomplete}, {'a', 3, gone}}, 1},
      {"a piece skipped", {{'a', 2, incomplete}, {'a', 1, gone}, {'b', 1, "b1"}, {'b', 2, "b2"}}, 1},
      {"the first piece again", {{'b', 0, incomplete}, {'b', 1, gone}}, 1},
      {"an index that is not a count", {{'a', "1", incomplete}, {'b', -1, incomplete}}, 0},
      {"a fractional or missing index", {{'a', 1.0, incomplete}, {'b', nullptr, incomplete}}, 0},
      {"names never given", {{'x', 0, gone}, {'x', 1, gone}, {'a', 1, "a1"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongAnswers answers(60s);
    LongAnswers::Piece a = answers.start(pieces("a"), t0);
    LongAnswers::Piece b = answers.start(pieces("b"), t0);
    ASSERT_NE(a.id, b.id);
    for (const auto& [first, tag] : {std::pair{&a, "a0"}, std::pair{&b, "b0"}}) {
      EXPECT_EQ(first->index, 0u);
      EXPECT_EQ(first->count, 4u);
      EXPECT_EQ(first->text, tag);
      EXPECT_EQ(first->path, Json::array({"ok", "items"}));
    }
    for (const Ask& ask : c.asks) {
      const Json id = ask.answer == 'a' ? Json(a.id) : ask.answer == 'b' ? Json(b.id) : Json(a.id + b.id + 7);
      auto got = answers.take(id, ask.index, t0 + 1s);
      SCOPED_TRACE(std::string(1, ask.answer) + " " + ask.index.dump());
      if (!got) {
        EXPECT_EQ(Json(got.error()), ask.expect);
        continue;
      }
      EXPECT_EQ(Json(got->text), ask.expect);
      EXPECT_EQ(Json(got->id), id);
      EXPECT_EQ(Json(got->index), ask.index);
      EXPECT_EQ(got->count, 4u);
      EXPECT_TRUE(got->path.is_null());
    }
    EXPECT_EQ(answers.size(), c.left);
  }
  // Ids of other types never name an answer.
  LongAnswers answers(60s);
  const std::uint64_t id = answers.start(pieces("a"), t0).id;
  for (const Json& name : {Json(std::to_string(id)), Json(static_cast<double>(id) + 0.5), Json(nullptr), Json(-1)}) {
    EXPECT_EQ(answers.take(name, 1, t0).error(), kAnswerGone) << name.dump();
  }
  EXPECT_EQ(answers.size(), 1u);
}

// An answer waits for its next piece to be asked for: the wait starts again with each
// piece taken, so a page that takes a piece every 40 seconds is served to the end, while
// an answer that nobody asks for is dropped, and its bytes with it, once the wait is over.
TEST(AnswerPieces, TheWaitStartsAgainWithEachPieceTaken) {
  using namespace std::chrono_literals;
  const auto t0 = LongAnswers::Clock::now();
  LongAnswers answers(60s);
  AnswerPieces long_one{.pieces = {"0", "1", "2", "3", "4"}, .path = nullptr};
  const std::uint64_t slow = answers.start(long_one, t0).id;
  answers.start(AnswerPieces{.pieces = {"0", std::string(1000, 'x')}, .path = nullptr}, t0);
  EXPECT_EQ(answers.held_bytes(), 4u + 1000u);
  EXPECT_EQ(answers.expire(t0 + 59s), t0 + 60s);
  EXPECT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers.take(slow, 1, t0 + 40s));
  EXPECT_EQ(answers.expire(t0 + 60s), t0 + 100s);  // the unasked one is dropped
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.held_bytes(), 3u);
  for (std::size_t index = 2; index < 5; ++index) {
    const auto at = t0 + std::chrono::seconds(40 * index);
    EXPECT_EQ(answers.expire(at), at + 20s);
    auto got = answers.take(slow, index, at);
    ASSERT_TRUE(got) << index << ": " << got.error();
    EXPECT_EQ(got->text, std::to_string(index));
  }
  EXPECT_EQ(answers.size(), 0u);
  EXPECT_EQ(answers.held_bytes(), 0u);
  EXPECT_EQ(answers.expire(t0 + 1000s), std::nullopt);

  // An answer whose page stopped asking: gone after the wait since its last piece.
  const std::uint64_t left = answers.start(long_one, t0).id;
  ASSERT_TRUE(answers.take(left, 1, t0 + 50s));
  EXPECT_EQ(answers.expire(t0 + 109s), t0 + 110s);
  EXPECT_EQ(answers.expire(t0 + 110s), std::nullopt);
  EXPECT_EQ(answers.take(left, 2, t0 + 110s).error(), kAnswerGone);
}

}  // namespace
}  // namespace kestrune::shell
