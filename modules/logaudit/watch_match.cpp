#include "logaudit/watch_match.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/regex.hpp>

#include "logaudit/filter.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace LogAudit {

namespace {

Vexlo::log::Logger& matcherLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("LogAudit");
  return logger;
}

std::size_t linesPerRecord(const WatchDirective* directive) {
  if (directive == nullptr || directive->getLineType().first != WatchDirective::kFixedLines) {
    return 1;
  }
  const std::string& value = directive->getLineType().second;
  std::size_t lines = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), lines);
  if (error != std::errc() || end != value.data() + value.size() || lines == 0) {
    return 1;
  }
  return lines;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// How many bytes at the end of `text` begin a UTF-8 character that `text` does not finish (0 to
// 3). Bytes that are not UTF-8 (a file in another encoding) count as whole characters.
std::size_t unfinishedCharacter(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) {
      continue;  // a continuation byte: its lead lies further back
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back && length <= 4 && byte < 0xF8 ? back : 0;
  }
  return 0;
}

// The next separator at or after `from`: where it starts and where the text after it begins.
// `line_feed` keeps, between calls over one text, the first line feed at or after the last `from`
// (`end` when there is none; null before the first call).
bool findSeparator(const boost::regex& separator, bool line_end_only, const char* from,
                   const char* end, const char*& start, const char*& after,
                   boost::match_results<const char*>& found, const char*& line_feed) {
  if (line_end_only) {
    // The same bytes the expression finds, by two memchr calls: the first line feed, then a NUL
    // before it (rare in text files). The line feed found stays good until `from` passes it, so
    // that a run of NULs (space a writer reserved) is not searched to its end for every NUL.
    if (line_feed == nullptr || line_feed < from) {
      const auto* found_feed = static_cast<const char*>(
          std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
      line_feed = found_feed == nullptr ? end : found_feed;
    }
    const auto* nul = static_cast<const char*>(
        std::memchr(from, '\0', static_cast<std::size_t>(line_feed - from)));
    start = nul != nullptr ? nul : line_feed == end ? nullptr : line_feed;
    after = start == nullptr ? nullptr : start + 1;
    return start != nullptr;
  }
  if (!boost::regex_search(from, end, found, separator, boost::match_default)) {
    return false;
  }
  start = found[0].first;
  after = found.size() > 1 && found[1].matched ? found[1].second : found[0].second;
  return true;
}

}  // namespace

WatchMatch::WatchMatch(std::size_t size_limit, std::shared_ptr<const WatchDirective> directive)
    : size_limit_(size_limit == 0 ? 1 : size_limit), directive_(std::move(directive)) {}

MatchState WatchMatch::take(std::string_view carried, std::string_view new_text,
                            std::size_t bytes_read) {
  texts_.clear();
  clean_ends_.clear();
  byte_exact_ = false;
  handed_texts_ = 0;
  moved_past_ = carried.size();
  std::string remainder;
  if (carried.empty()) {
    cut(new_text, remainder);
  } else {
    std::string text;
    text.reserve(carried.size() + new_text.size());
    text.append(carried).append(new_text);
    cut(text, remainder);
  }
  state_.completed = texts_.size();
  state_.remainder = std::move(remainder);
  state_.consumed = bytes_read;
  return state_;
}

void WatchMatch::keep(std::size_t position, std::shared_ptr<const Filter> filter) {
  kept_.emplace_back(position, std::move(filter));
}

const KeptText* WatchMatch::frontKept() const { return kept_.empty() ? nullptr : &kept_.front(); }

bool WatchMatch::popKept() {
  if (!kept_.empty()) {
    handed_texts_ = kept_.front().first + 1;
    kept_.pop_front();
  }
  return !kept_.empty();
}

std::size_t WatchMatch::takeHandedBytes() {
  if (!byte_exact_) {
    return 0;
  }
  // The last clean end that no text after the handed ones precedes.
  const auto after = std::upper_bound(
      clean_ends_.begin(), clean_ends_.end(), handed_texts_,
      [](std::size_t texts, const CleanEnd& end) { return texts < end.texts; });
  if (after == clean_ends_.begin() || std::prev(after)->offset <= moved_past_) {
    return 0;
  }
  const std::size_t bytes = std::prev(after)->offset - moved_past_;
  moved_past_ += bytes;
  state_.consumed -= std::min(state_.consumed, bytes);
  return bytes;
}

std::shared_ptr<GenericMatch> GenericMatch::create(const boost::regex& separator,
                                                   std::size_t size_limit,
                                                   std::shared_ptr<const WatchDirective> directive) {
  return std::shared_ptr<GenericMatch>(
      new GenericMatch(separator, size_limit, std::move(directive)));
}

GenericMatch::GenericMatch(const boost::regex& separator, std::size_t size_limit,
                           std::shared_ptr<const WatchDirective> directive)
    : WatchMatch(size_limit, std::move(directive)),
      separator_(separator),
      line_end_only_(separator.str() == kLineEnd),
      lines_per_record_(linesPerRecord(directive_.get())) {}

void GenericMatch::addRecord(std::string& record, bool keep_last) {
  // The common record: one line, shorter than the limit, no line break left in it. It is kept
  // as it is, without the copy character by character below.
  if (!keep_last && record.size() < size_limit_ &&
      std::memchr(record.data(), '\r', record.size()) == nullptr &&
      std::memchr(record.data(), '\n', record.size()) == nullptr) {
    if (!record.empty() && record != " ") {
      texts_.push_back(std::move(record));
    }
    record.clear();
    return;
  }
  std::string piece;
  piece.reserve(std::min(record.size(), size_limit_));
  const auto close = [this](std::string& text) {
    if (!text.empty() && text != " ") {
      texts_.push_back(std::move(text));
    }
    text.clear();
  };
  for (const char c : record) {
    if (c == '\r') {
      continue;
    }
    piece.push_back(c == '\n' ? ' ' : c);
    if (piece.size() == size_limit_) {
      noteLongLine(record.size(), keep_last);
      // A full piece ends between two characters: a character it would cut begins the next one.
      const std::size_t unfinished = unfinishedCharacter(piece);
      std::string next = piece.substr(piece.size() - unfinished);
      piece.resize(piece.size() - unfinished);
      close(piece);
      piece = std::move(next);
    }
  }
  if (keep_last) {
    record = std::move(piece);
  } else {
    close(piece);
    record.clear();
  }
}

void GenericMatch::noteLongLine(std::size_t length, bool unfinished) {
  const std::shared_ptr<WatchPath>& file = getWatchPath();
  if (file == nullptr || file->long_line_logged) {
    return;
  }
  file->long_line_logged = true;
  VEXLO_LOG(matcherLog(), info)
      << "A line of " << (unfinished ? "at least " : "") << length << " bytes in "
      << Vexlo::escapeControlCharacters(file->path().string())
      << " is longer than the event size limit of " << size_limit_
      << " bytes: it is sent as several events, split between characters (logged once per file)";
}

bool GenericMatch::cut(std::string_view text, std::string& remainder) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* position = begin;
  std::string record;
  std::size_t separators = 0;
  std::size_t searches = 0;
  try {
    boost::match_results<const char*> found;
    const char* separator_start = nullptr;
    const char* separator_end = nullptr;
    const char* line_feed = nullptr;
    while (searches < text.size() &&
           findSeparator(separator_, line_end_only_, position, end, separator_start,
                         separator_end, found, line_feed)) {
      ++searches;
      if (separator_start == begin) {
        position = separator_end;
        continue;
      }
      if (++separators >= lines_per_record_) {
        record.append(position, separator_start);
        addRecord(record, false);
        separators = 0;
        const auto offset = static_cast<std::size_t>(separator_end - begin);
        if (!clean_ends_.empty() && clean_ends_.back().texts == texts_.size()) {
          clean_ends_.back().offset = offset;  // an empty record: one entry per text at most
        } else {
          clean_ends_.push_back({texts_.size(), offset});
        }
      } else {
        record.append(position, separator_end);
        if (record.size() >= size_limit_) {
          addRecord(record, true);
        }
      }
      position = separator_end;
    }
  } catch (const boost::regex_error& e) {
    VEXLO_LOG(matcherLog(), error) << "scan: threw regex_error : " << e.what();
  } catch (const std::runtime_error& e) {
    VEXLO_LOG(matcherLog(), error) << "scan: runtime_error : " << e.what();
  }
  remainder = std::move(record);
  remainder.append(position, end);
  if (remainder.size() >= size_limit_) {
    addRecord(remainder, true);
  }
  return !texts_.empty();
}

std::shared_ptr<XMLMatchUTF8> XMLMatchUTF8::create(const std::string& tag, std::size_t max_record,
                                                   std::shared_ptr<const WatchDirective> directive) {
  return std::shared_ptr<XMLMatchUTF8>(new XMLMatchUTF8(tag, max_record, std::move(directive)));
}

XMLMatchUTF8::XMLMatchUTF8(const std::string& tag, std::size_t max_record,
                           std::shared_ptr<const WatchDirective> directive)
    : WatchMatch(max_record, std::move(directive)),
      open_tag_("<" + tag),
      close_tag_("</" + tag + ">") {}

void XMLMatchUTF8::addTruncated(std::string_view record) {
  VEXLO_LOG(Vexlo::log::general(), error)
      << "Tag contents is greater than the maximum allowed message size. This message will be "
         "truncated.";
  // A journal is text: its cut keeps whole characters.
  texts_.emplace_back(record.substr(0, Vexlo::characterBoundary(record, size_limit_)));
}

bool XMLMatchUTF8::cut(std::string_view text, std::string& remainder) {
  std::size_t position = 0;
  for (;;) {
    const auto open = text.find(open_tag_, position);
    if (open == std::string_view::npos) {
      // Nothing here can start an element but the beginning of an open tag at the very end.
      const std::size_t tail = std::min(text.size() - position, open_tag_.size() - 1);
      position = text.size();
      for (std::size_t start = text.size() - tail; start < text.size(); ++start) {
        if (open_tag_.starts_with(text.substr(start))) {
          position = start;
          break;
        }
      }
      break;
    }
    const auto close = text.find(close_tag_, open);
    if (close == std::string_view::npos) {
      position = open;
      if (text.size() - open > size_limit_) {
        // The close tag did not come within the largest record: deliver what there is rather
        // than carry an ever growing text; the element's tail is dropped as text outside one.
        addTruncated(text.substr(open));
        position = text.size();
      }
      break;
    }
    const auto record = text.substr(open, close + close_tag_.size() - open);
    if (record.size() > size_limit_) {
      addTruncated(record);
    } else {
      texts_.emplace_back(record);
    }
    position = close + close_tag_.size();
  }
  remainder.assign(text.substr(position));
  return !texts_.empty();
}

std::shared_ptr<Utf16XMLMatch> Utf16XMLMatch::create(
    const std::string& tag, std::size_t max_record,
    std::shared_ptr<const WatchDirective> directive, bool big_endian) {
  return std::shared_ptr<Utf16XMLMatch>(
      new Utf16XMLMatch(tag, max_record, std::move(directive), big_endian));
}

Utf16XMLMatch::Utf16XMLMatch(const std::string& tag, std::size_t max_record,
                             std::shared_ptr<const WatchDirective> directive, bool big_endian)
    : XMLMatchUTF8(tag, max_record, std::move(directive)), big_endian_(big_endian) {}

bool Utf16XMLMatch::cut(std::string_view text, std::string& remainder) {
  const std::size_t low = big_endian_ ? 1 : 0;
  const std::size_t high = 1 - low;
  std::u16string units;
  units.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i + low]) |
                                          (static_cast<unsigned char>(text[i + high]) << 8)));
  }
  // A read may end inside a character: carry its first half rather than lose it.
  std::string unfinished(text.substr(units.size() * 2));
  if (!units.empty() && isHighSurrogate(units.back())) {
    unfinished.insert(0, text.substr(units.size() * 2 - 2, 2));
    units.pop_back();
  }
  std::string utf8_remainder;
  const bool completed = XMLMatchUTF8::cut(Vexlo::toNarrowString(units), utf8_remainder);
  remainder.clear();
  for (const char16_t unit : Vexlo::toWideString(utf8_remainder)) {
    const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    remainder.push_back(bytes[low]);
    remainder.push_back(bytes[high]);
  }
  remainder += unfinished;
  return completed;
}

bool applyFilters(WatchMatch& match, const std::vector<std::shared_ptr<Filter>>& filters) {
  const auto& texts = match.texts();
  for (std::size_t position = 0; position < texts.size(); ++position) {
    for (const auto& filter : filters) {
      if (filter->getState() != Vexlo::EntityState::Active) {
        continue;
      }
      const auto decision = filter->match(texts[position]);
      if (decision == Filter::kKept) {
        match.keep(position, filter);
      }
      if (decision != Filter::kUndecided) {
        break;
      }
    }
  }
  return match.hasKept();
}

}  // namespace LogAudit
