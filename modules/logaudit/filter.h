// logaudit/filter.h
//
// Filter is one log filter: an include or exclude pattern (a glob, or a regular expression when
// its flag is set) and the six criticalities an event it keeps is given. It is stored as one text
// (toString) and read back from it (fromText); the expression is compiled once, when the pattern
// is set, and shared by copies.
//
// A plain value: no locks. Once built, a filter is only read, so any thread may match with it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/regex_fwd.hpp>

#include "vexlo/settings/agent_entity.h"

namespace LogAudit {

class Filter : public Vexlo::AgentEntity {
public:
  enum MatchType : std::int32_t { kInclude = 0, kExclude = 1 };
  // What a filter says of one event text.
  enum Decision : int { kDropped = 0, kKept = 1, kUndecided = 2 };
  // Native, syslog RFC 3164, the RFC 5424-compatible variant, RFC 5424, CEF, LEEF.
  using Criticalities = std::array<std::int32_t, 6>;

  // Includes everything ("*"), criticalities 0,4,4,4,0,1.
  Filter();
  // Every field; the compiled expression is shared, not compiled again. State New.
  Filter(const Filter&) = default;
  Filter& operator=(const Filter&) = default;

  // Sets the pattern and compiles it: as given when `regex` is set, else as an anchored glob.
  // Throws boost::regex_error when it does not compile; the filter is unchanged then.
  void setMatch(const std::string& match_text, bool regex);
  void setMatchType(MatchType type) { match_type_ = type; }
  void setCriticalities(const Criticalities& values) { criticalities_ = values; }

  const std::string& getMatchText() const { return match_text_; }
  bool isRegex() const { return regex_; }
  MatchType getMatchType() const { return match_type_; }
  const Criticalities& getCriticalities() const { return criticalities_; }
  const boost::regex& expression() const { return *expression_; }

  // The pattern must match the whole text: then an include filter keeps it and an exclude
  // filter drops it; otherwise the filter does not decide. A glob is matched without its
  // expression. A regular expression the engine gives up on (its complexity limit, on a long
  // text) keeps the text (include) or does not decide (exclude), logged at the first such text
  // and at every kFailuresPerLog-th after it.
  Decision match(std::string_view text) const;
  static constexpr std::uint64_t kFailuresPerLog = 1000;

  // criticality=n,n,n,n,n,n,0,0,0,0match(=|!=)"text"regex=0|1state=duuid=..
  std::string toString() const;

  // The filter a stored text describes; `syslog_default` stands for a refused syslog value. Null,
  // with `error` set to the text to log, when the text does not have the filter form, a number
  // does not fit or the pattern does not compile.
  static std::shared_ptr<Filter> fromText(const std::string& text,
                                          const std::string& syslog_default, std::string& error);

private:
  Criticalities criticalities_{0, 4, 4, 4, 0, 1};
  bool regex_ = false;
  MatchType match_type_ = kInclude;
  std::string match_text_ = "*";
  // Set when the compiled expression is the one that matches every text (the "*" wildcard's),
  // which then is not run per text: most watches keep the default filter, and running it showed
  // in the cost of every line.
  bool matches_everything_ = true;
  std::shared_ptr<const boost::regex> expression_;
  // How many texts the expression gave up on; shared by the copies that share the expression.
  std::shared_ptr<std::atomic<std::uint64_t>> failed_matches_;
};

// The current text of an older filter ("*pattern*" TAB digit; digit 0 includes, any other
// excludes), active, with a new uuid and criticalities 1,6,6,6,3,3. The asterisks stay part of the
// pattern, so the filter still finds the pattern anywhere in a line. Nothing when the text is not
// an older filter.
std::optional<std::string> convertOldFilterText(const std::string& old_text);

}  // namespace LogAudit
