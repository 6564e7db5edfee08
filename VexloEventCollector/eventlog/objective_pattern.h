// VexloEventCollector/eventlog/objective_pattern.h
//
// One match pattern of an objective, compiled once when the objectives are
// loaded. It answers as `wildmatch` does (a case-insensitive search over the
// text's code points; "^.*$", "^.*.*$", "^.*.*.*$" and longer runs of ".*"
// match everything, and are never searched) without compiling anything per
// record. A pattern that does not compile is logged once, when it
// is built, and then counts as matching every text, as `wildmatch` counts a
// pattern it cannot evaluate.
//
// Immutable after construction; a copy shares the compiled expression. Any
// thread may search.
#pragma once

#include <boost/regex_fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

class ObjectivePattern {
public:
  // Matches every text.
  ObjectivePattern();
  explicit ObjectivePattern(const std::string &pattern);

  // Whether the pattern is found in `subject` (the text as wide code points,
  // see toSubject). An error while searching is logged with the pattern and
  // counts as found.
  bool search(const std::wstring &subject) const;
  // Whether the answer is true for every text without searching.
  bool matchesEverything() const { return !expression_; }
  const std::string &text() const { return text_; }

  // The form search() takes; ill-formed UTF-8 is skipped.
  static std::wstring toSubject(std::string_view text);

private:
  std::string text_;
  std::shared_ptr<const boost::wregex> expression_; // null: matches everything
};
