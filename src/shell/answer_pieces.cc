#include "shell/answer_pieces.h"

#include <algorithm>
#include <utility>

namespace kestrune::shell {

using Json = nlohmann::json;

namespace {

std::string piece_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON integer of zero or more, as a count; nothing for any other value.
std::optional<std::uint64_t> count_in(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::size_t piece_end(std::string_view text, std::size_t from, std::size_t most) {
  std::size_t end = from + std::min(most, text.size() - from);
  if (end == text.size()) return end;
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // Back to the first byte of the sequence the cut would split: at most three bytes back
  // in valid UTF-8. Text that is not (or a piece that would be empty) is cut where it is.
  std::size_t start = end;
  while (start > from && end - start < 3 && continues(start)) --start;
  return start == from || continues(start) ? end : start;
}

namespace {

// The list with the most items (two at least) in a value, and its path.
struct LongestList {
  Json* list = nullptr;
  Json path;
  Json at = Json::array();  // the path of the value being looked at

  void look(Json& value) {
    if (value.is_array() && value.size() >= 2 && (list == nullptr || value.size() > list->size())) {
      list = &value;
      path = at;
    }
    // Only lists and objects can hold a list: the texts and numbers of thousands of items
    // are passed over.
    if (value.is_object()) {
      for (auto& [key, item] : value.items()) {
        if (item.is_structured()) look_into(key, item);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_structured()) look_into(i, value[i]);
      }
    }
  }

  void look_into(Json step, Json& item) {
    at.push_back(std::move(step));
    look(item);
    at.erase(at.end() - 1);
  }
};

// `envelope` cut by its longest list, or nullopt where a piece would not fit.
std::optional<AnswerPieces> cut_by_list(Json envelope, std::size_t most) {
  LongestList longest;
  longest.look(envelope);
  if (longest.list == nullptr) return std::nullopt;
  Json taken = std::move(*longest.list);
  *longest.list = Json::array();
  AnswerPieces out;
  out.pieces.push_back(piece_text(envelope));
  if (out.pieces.front().size() > most) return std::nullopt;
  out.path = std::move(longest.path);
  std::string piece = "[";
  for (const Json& item : taken) {
    std::string text = piece_text(item);
    if (text.size() + 2 > most) return std::nullopt;
    if (piece.size() + text.size() + 1 > most) {
      piece.back() = ']';
      out.pieces.push_back(std::move(piece));
      piece = "[";
    }
    piece += text;
    piece += ',';
  }
  piece.back() = ']';
  out.pieces.push_back(std::move(piece));
  return out;
}

}  // namespace

AnswerPieces answer_pieces(std::string text, Json envelope, std::size_t most) {
  if (text.size() <= most) return {.pieces = {std::move(text)}, .path = nullptr};
  if (!envelope.is_null()) {
    if (auto cut = cut_by_list(std::move(envelope), most)) return std::move(*cut);
  }
  AnswerPieces out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = piece_end(text, from, most);
    out.pieces.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

LongAnswers::Piece LongAnswers::start(AnswerPieces answer, Clock::time_point now) {
  const std::uint64_t id = next_id_++;
  Held& held = answers_[id];
  held.answer = std::move(answer);
  return next(id, held, now);
}

LongAnswers::Piece LongAnswers::next(std::uint64_t id, Held& held, Clock::time_point now) {
  Piece piece{.id = id, .index = held.taken, .count = held.answer.pieces.size(),
              .text = std::move(held.answer.pieces[held.taken]), .path = nullptr};
  if (held.taken == 0) piece.path = std::move(held.answer.path);
  held.taken += 1;
  // The wait starts again with every piece taken: a page that is slow to take a long
  // answer keeps it as long as it keeps asking.
  held.deadline = now + wait_;
  if (held.taken == piece.count) answers_.erase(id);
  return piece;
}

std::expected<LongAnswers::Piece, std::string> LongAnswers::take(const Json& id, const Json& index,
                                                                Clock::time_point now) {
  const auto name = count_in(id);
  auto it = name ? answers_.find(*name) : answers_.end();
  if (it == answers_.end()) return std::unexpected(kAnswerGone);
  if (count_in(index) != it->second.taken) {
    answers_.erase(it);
    return std::unexpected(kAnswerIncomplete);
  }
  return next(it->first, it->second, now);
}

std::optional<LongAnswers::Clock::time_point> LongAnswers::expire(Clock::time_point now) {
  std::optional<Clock::time_point> next_end;
  for (auto it = answers_.begin(); it != answers_.end();) {
    if (it->second.deadline <= now) {
      it = answers_.erase(it);
      continue;
    }
    if (!next_end || it->second.deadline < *next_end) next_end = it->second.deadline;
    ++it;
  }
  return next_end;
}

std::size_t LongAnswers::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [id, held] : answers_) {
    for (std::size_t i = held.taken; i < held.answer.pieces.size(); ++i) bytes += held.answer.pieces[i].size();
  }
  return bytes;
}

}  // namespace kestrune::shell
