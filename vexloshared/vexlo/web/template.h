// vexlo/web/template.h
//
// A page of the console (HTML, style sheet or script) with placeholders
// "@@@name@@@" that the page code fills before rendering. Values live in two
// scopes: persistent ones (scope 1) stay from one rendering to the next,
// one-rendering ones (scope 0) are forgotten by the next rendering and win over
// a persistent value of the same name. Values are inserted verbatim: whoever
// sets a value that holds outside text escapes it first (htmlEscape).
//
// Thread: no lock. Rendering writes both value maps, so a template shared by
// request threads is used by one thread at a time; its owner arranges that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Vexlo {

class Template {
public:
  static constexpr std::int32_t kOneRendering = 0;
  static constexpr std::int32_t kPersistent = 1;

  explicit Template(std::string text) : text_(std::move(text)) {}
  Template(const char *text, std::size_t length) : text_(text, length) {}

  // Stores the value in the scope; any scope other than 0 and 1 is ignored.
  void set(const std::string &name, const std::string &value,
           std::int32_t scope);
  // The number's decimal digits, as `set`.
  void setNumber(const std::string &name, std::uint32_t number,
                 std::int32_t scope);

  // The text with each placeholder replaced by its one-rendering value, else
  // its persistent value (a name with neither renders empty and gains an empty
  // persistent value). Forgets the one-rendering values.
  std::string render();

  static Template copy(const Template &other) { return other; }

  // The page text, changed only by insertEventOptionsSection.
  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
  std::map<std::string, std::string> persistent_;
  std::map<std::string, std::string> one_rendering_;
};

// Replaces the first "@@@name@@@" in `text` by the Event Options block of the
// settings pages (whose own placeholders Checksum_GPO, Checksum,
// EventSourceIdType_GPO, EventSourceIdType and EventSourceIdInput are filled
// when the page renders). Leaves `text` as it is without the marker.
void insertEventOptionsSection(std::string &text, const std::string &name);

} // namespace Vexlo
