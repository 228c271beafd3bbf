#pragma once

// A long answer on its way to the page: cut into pieces that the page takes one by one,
// each of which says which it is and how many there are, so that the page either puts
// the whole answer together or knows that it cannot.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

// An answer as it goes to the page: the JSON text of {"ok": value} or {"error": text}
// whole, or a long one in pieces of at most `kAnswerPiece` bytes. With a `path`, the
// first piece is the answer with its longest list left empty (the path names that list
// in it, by object keys and list indexes) and each further piece a JSON list of the
// list's next items, so that the page parses it a piece at a time; without, the pieces
// are the one text cut between characters.
struct AnswerPieces {
  std::vector<std::string> pieces;
  nlohmann::json path;  // null, or a list of keys and indexes
};

// The longest piece of an answer that the main loop turns into a page value in one step.
inline constexpr std::size_t kAnswerPiece = 256 * 1024;

// Where the piece of `text` that starts at `from` ends: at most `most` bytes on, and
// never inside a UTF-8 sequence (each piece becomes a string of its own).
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t most);

// The pieces of the answer `envelope` (its JSON text `text`) of at most `most` bytes: the
// text whole when it fits, else cut by its longest list where every piece fits that way,
// else the text cut between characters.
AnswerPieces answer_pieces(std::string text, nlohmann::json envelope, std::size_t most = kAnswerPiece);

// The refusals of a piece: the answer is gone (taken whole, dropped, or never made), or
// the piece asked for is not the next one, which breaks the answer.
inline constexpr const char* kAnswerGone = "The answer is no longer available.";
inline constexpr const char* kAnswerIncomplete = "The answer arrived incomplete.";

// The long answers of one page, waiting for the page to take their pieces in order
// (main thread only). An answer is taken once: each piece goes to the first request that
// names it as the next piece of its answer. A request for any other piece of an answer
// (one taken already, or one beyond the next) means that a piece went, or would go,
// elsewhere: the answer can no longer arrive whole and is dropped. An answer whose page
// stops asking is dropped once `wait` has passed since its last piece was taken.
class LongAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Piece {
    std::uint64_t id = 0;  // the answer's name
    std::size_t index = 0;
    std::size_t count = 0;
    std::string text;
    nlohmann::json path;  // with the first piece of an answer cut by a list; else null
  };

  explicit LongAnswers(std::chrono::milliseconds wait) : wait_(wait) {}

  // Keeps an answer of two pieces or more and gives its first piece.
  Piece start(AnswerPieces answer, Clock::time_point now);
  // The piece `index` of the answer `id`, as the page asks for it.
  std::expected<Piece, std::string> take(const nlohmann::json& id, const nlohmann::json& index, Clock::time_point now);
  // Drops the answers whose wait has ended; the end of the next wait, if any.
  std::optional<Clock::time_point> expire(Clock::time_point now);

  std::chrono::milliseconds wait() const { return wait_; }
  std::size_t size() const { return answers_.size(); }
  // The bytes of the pieces not taken yet.
  std::size_t held_bytes() const;

 private:
  struct Held {
    AnswerPieces answer;
    std::size_t taken = 0;
    Clock::time_point deadline;
  };
  Piece next(std::uint64_t id, Held& held, Clock::time_point now);

  std::chrono::milliseconds wait_;
  std::map<std::uint64_t, Held> answers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kestrune::shell
