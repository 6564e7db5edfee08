// logaudit/watch_match.h
//
// Record matchers turn the text read from one log file into complete event texts. A matcher
// takes the unfinished tail of the previous read followed by the new bytes, cuts out every
// complete record and hands back what is left, which the next read completes. The generic kind
// cuts plain text at a separator expression (by default each line); the XML kinds cut journal
// elements "<tag ...>...</tag>" from UTF-8 or UTF-16LE text. The filters then mark which event
// texts are kept (applyFilters), and the driver builds events from those.
//
// Thread: a matcher lives for one read of one file on the polling thread; not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex_fwd.hpp>

namespace LogAudit {

class Filter;
class WatchDirective;
class WatchPath;

// What one cut left: how many event texts it completed, the text to carry into the next read, and
// how many bytes of the file the read covered.
struct MatchState {
  std::size_t completed = 0;
  std::string remainder;
  std::size_t consumed = 0;
};

// An event text kept by a filter: its position among the event texts, and the deciding filter.
using KeptText = std::pair<std::size_t, std::shared_ptr<const Filter>>;

class WatchMatch {
public:
  virtual ~WatchMatch() = default;
  WatchMatch(const WatchMatch&) = delete;
  WatchMatch& operator=(const WatchMatch&) = delete;

  // Cuts `carried` followed by `new_text` and stores the result with `bytes_read`.
  MatchState take(std::string_view carried, std::string_view new_text, std::size_t bytes_read);
  // The result of the last take, as stored.
  const MatchState& state() const { return state_; }

  // The completed event texts, in file order.
  const std::vector<std::string>& texts() const { return texts_; }
  // One event text, for a caller that moves it into its event rather than copy it (and puts it
  // back should the event be refused).
  std::string& textAt(std::size_t position) { return texts_.at(position); }
  const std::shared_ptr<const WatchDirective>& getDirective() const { return directive_; }
  // The file the text was read from (set by the reader; null for a matcher used alone).
  const std::shared_ptr<WatchPath>& getWatchPath() const { return path_; }
  void setWatchPath(std::shared_ptr<WatchPath> path) { path_ = std::move(path); }

  void keep(std::size_t position, std::shared_ptr<const Filter> filter);
  // The oldest kept text, or null when none is left.
  const KeptText* frontKept() const;
  // Removes the oldest kept text; true while any is left.
  bool popKept();
  bool hasKept() const { return !kept_.empty(); }

  // The text read is byte for byte the file's (no comment line taken out, no wide encoding): only
  // then can the bytes below move a file's position. Reset by take.
  void setByteExact(bool exact) { byte_exact_ = exact; }
  // The bytes of the new text up to the end of the last record whose texts were all handed over
  // (popKept), past those an earlier call returned: 0 when there are none or the text is not the
  // file's byte for byte. The state's consumed bytes shrink by as much, so that the rest, handed
  // over later, still brings the position to the end of the read.
  std::size_t takeHandedBytes();

protected:
  WatchMatch(std::size_t size_limit, std::shared_ptr<const WatchDirective> directive);
  // Cuts `text` into event texts; `remainder` receives what is left. True when any text was
  // completed.
  virtual bool cut(std::string_view text, std::string& remainder) = 0;

  // Where a cut could begin again with nothing carried: after the first `texts` event texts, the
  // input (carried text, then new text) up to `offset`. In order; a kind that records none never
  // moves a position part way.
  struct CleanEnd {
    std::size_t texts;
    std::size_t offset;
  };

  std::vector<std::string> texts_;
  std::vector<CleanEnd> clean_ends_;
  std::size_t size_limit_;
  std::shared_ptr<const WatchDirective> directive_;

private:
  std::shared_ptr<WatchPath> path_;
  MatchState state_;
  std::deque<KeptText> kept_;
  bool byte_exact_ = false;
  std::size_t handed_texts_ = 0;  // texts up to the last one popped
  std::size_t moved_past_ = 0;    // input offset already returned by takeHandedBytes
};

// Plain text: records end at a separator, optionally grouped by a fixed number of lines; carriage
// returns are dropped, line feeds inside a record become blanks, and no event text is longer than
// the size limit (longer records are split between characters, and the file's first split is
// logged).
class GenericMatch : public WatchMatch {
public:
  // The separator of one event per line: a line feed or a NUL ends a record. A matcher given
  // exactly this expression finds the ends with a plain byte search instead of the expression.
  static constexpr std::string_view kLineEnd{"([\n\x00])", 6};

  // `separator` belongs to the watch, which outlives the matcher. Lines per record come from the
  // directive (line type 1); a value that is not a positive number counts as one line.
  static std::shared_ptr<GenericMatch> create(const boost::regex& separator,
                                              std::size_t size_limit,
                                              std::shared_ptr<const WatchDirective> directive);

protected:
  GenericMatch(const boost::regex& separator, std::size_t size_limit,
               std::shared_ptr<const WatchDirective> directive);
  bool cut(std::string_view text, std::string& remainder) override;

private:
  // Splits `record` into event texts of at most size-limit bytes, each ending between two UTF-8
  // characters; with `keep_last` the last partial piece goes back into `record` instead.
  void addRecord(std::string& record, bool keep_last);
  // Logs, once per file, that a line of `length` bytes (`unfinished`: so far) is being split.
  void noteLongLine(std::size_t length, bool unfinished);

  const boost::regex& separator_;
  const bool line_end_only_;  // the separator is kLineEnd
  std::size_t lines_per_record_ = 1;
};

// UTF-8 journal elements from "<tag" to "</tag>". A record longer than the size limit is cut to it
// (and logged). Carried text stays bounded: an element whose close tag does not come within the
// size limit is delivered cut, and text without any open tag is not carried.
class XMLMatchUTF8 : public WatchMatch {
public:
  static std::shared_ptr<XMLMatchUTF8> create(const std::string& tag, std::size_t max_record,
                                              std::shared_ptr<const WatchDirective> directive);

protected:
  XMLMatchUTF8(const std::string& tag, std::size_t max_record,
               std::shared_ptr<const WatchDirective> directive);
  bool cut(std::string_view text, std::string& remainder) override;

private:
  void addTruncated(std::string_view record);

  std::string open_tag_;
  std::string close_tag_;
};

// The same elements in UTF-16 bytes, little-endian unless the file's mark says big-endian:
// converted to UTF-8 for the cut, the remainder converted back. An odd last byte and a high
// surrogate at the end are carried, not lost.
class Utf16XMLMatch : public XMLMatchUTF8 {
public:
  static std::shared_ptr<Utf16XMLMatch> create(const std::string& tag, std::size_t max_record,
                                               std::shared_ptr<const WatchDirective> directive,
                                               bool big_endian = false);

protected:
  Utf16XMLMatch(const std::string& tag, std::size_t max_record,
                std::shared_ptr<const WatchDirective> directive, bool big_endian);
  bool cut(std::string_view text, std::string& remainder) override;

private:
  bool big_endian_;
};

// Decides each event text of `match` by the first active filter that decides it: an include filter
// keeps it (with itself as the deciding filter), an exclude filter drops it; undecided texts are
// dropped. Filters that are off or new take no part. True when any text was kept.
bool applyFilters(WatchMatch& match, const std::vector<std::shared_ptr<Filter>>& filters);

}  // namespace LogAudit
