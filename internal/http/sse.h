// Server-sent events, followed as a body arrives.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace http {

// Follows the events of a body fed piece by piece exactly as if it came in
// one piece: lines end with LF; a line "id:" followed by leading spaces
// names the event's id (a CR or tab stays part of it); an empty line ends
// the event. Every event that ends with a non-empty id is reported with
// the body offset just past its empty line. Only the unfinished line's
// first bytes, and an id line's first maxID + 4 bytes, are kept; an id
// line longer than that names no event.
class EventScanner {
 public:
  explicit EventScanner(size_t maxID) : maxID_(maxID) {}

  // each(id, end) for every event with an id that ends within p.
  template <class Each>
  void Feed(std::span<const uint8_t> p, Each&& each) {
    const char* b = reinterpret_cast<const char*>(p.data());
    size_t n = p.size(), start = 0;
    // Whole bodies pass through here: jump from line end to line end.
    while (start < n) {
      auto* lf = static_cast<const char*>(std::memchr(b + start, '\n', n - start));
      size_t end = lf ? size_t(lf - b) : n;
      addToLine({b + start, end - start});
      pos_ += int64_t(end - start);
      if (!lf) break;
      pos_++;
      if (lineLen_ == 0) {
        if (!id_.empty()) each(std::string_view(id_), pos_);
        id_.clear();
      } else {
        endIdLine();
      }
      line_.clear();
      lineLen_ = 0;
      start = end + 1;
    }
  }

  int64_t Offset() const { return pos_; }  // bytes fed so far

 private:
  void addToLine(std::string_view s) {
    lineLen_ += s.size();
    if (line_.size() < 3) {
      size_t k = std::min(s.size(), 3 - line_.size());
      line_.append(s.substr(0, k));
      s.remove_prefix(k);
    }
    if (!s.empty() && line_.starts_with("id:") && line_.size() < maxID_ + 4)
      line_.append(s.substr(0, std::min(s.size(), maxID_ + 4 - line_.size())));
  }

  void endIdLine() {
    if (lineLen_ <= 3 || !line_.starts_with("id:")) return;
    size_t i = 3;
    while (i < line_.size() && line_[i] == ' ') i++;
    // An id cut short would name no event the relay knows: hold none.
    id_ = lineLen_ == line_.size() ? line_.substr(i) : std::string();
  }

  size_t maxID_;
  int64_t pos_ = 0;
  size_t lineLen_ = 0;
  std::string line_;  // the line's first bytes, or a whole id line
  std::string id_;
};

}  // namespace http
