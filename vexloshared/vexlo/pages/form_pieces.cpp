// The pieces of the console's editing forms that every such page shares: the alert-level row, the
// comma-list normaliser and the cut of a text on a character boundary.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

// Builds shared parts of the editing forms: a table row with four alert-level lists, and a
// cleaned-up comma list. The row is both markup and form content, since each list is added to the
// caller's form with its validator and also rendered into the template. The placeholders here must
// therefore match the selector names in renderAlertLevels.
constexpr char kAlertLevelRow[] =
    "<tr class=\"set-criticality\"><td><b>Select the Alert Level</b></td><td>"
    "<b>Vexlo</b> @@@VexloAlertLevel@@@<br>"
    "<b>Syslog</b> @@@SyslogAlertLevel@@@<br>"
    "<b>CEF</b> @@@CefAlertLevel@@@<br>"
    "<b>LEEF</b> @@@LeefAlertLevel@@@</td></tr>";

using Options = std::vector<std::pair<std::string, std::string>>;

// "low - Least Important", the plain numbers, "high - Most Important".
Options numberedScale(int low, int high) {
  Options options;
  for (int level = low; level <= high; ++level) {
    std::string label = std::to_string(level);
    if (level == low) {
      label += " - Least Important";
    } else if (level == high) {
      label += " - Most Important";
    }
    options.emplace_back(std::to_string(level), label);
  }
  return options;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The start of `text` holding at most `count` characters (UTF-8 sequences counted once).
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut always falls
    // before a lead byte. In "aéb" with a count of 2, the cut comes at byte 3 and keeps "aé"
    // whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) {
        return text.substr(0, i);
      }
      ++characters;
    }
  }
  return text;
}

}  // namespace

std::string AgentWebSite::renderAlertLevels(Form& form, const std::string& native,
                                            const std::string& syslog, const std::string& cef,
                                            const std::string& leef) {
  // `value` refers to the caller's strings, so a Selector is valid only during this call.
  struct Selector {
    const char* name;
    Options options;
    const std::string& value;
    std::shared_ptr<Validatable> validator;
  };
  Selector selectors[] = {
      {"VexloAlertLevel",
       {{"0", "Clear"}, {"1", "Information"}, {"2", "Warning"}, {"3", "Priority"}, {"4", "Critical"}},
       native,
       std::make_shared<VexloCriticalityValidator>()},
      {"SyslogAlertLevel",
       {{"0", "Emergency"},
        {"1", "Alert"},
        {"2", "Critical"},
        {"3", "Error"},
        {"4", "Warning"},
        {"5", "Notice"},
        {"6", "Info"},
        {"7", "Debug"}},
       syslog,
       std::make_shared<SyslogCriticalityValidator>()},
      {"CefAlertLevel", numberedScale(0, 10), cef, std::make_shared<CEFCriticalityValidator>()},
      {"LeefAlertLevel", numberedScale(1, 10), leef, std::make_shared<LEEFCriticalityValidator>()},
  };
  Template row(kAlertLevelRow);
  for (Selector& selector : selectors) {
    auto box = std::make_shared<ComboBox>(selector.name);
    // Options and validator are moved out, so each selector can be used only once.
    box->options = std::move(selector.options);
    box->setValue(selector.value);
    box->validators.push_back(std::move(selector.validator));
    // The form shares ownership of the box, which therefore lives on after this method returns.
    form.fields.push_back(box);
    row.set(selector.name, box->render(), Template::kOneRendering);
  }
  return row.render();
}

std::string AgentWebSite::reformatCommaList(const std::string& text) {
  constexpr std::size_t kMaxItemCharacters = 256;
  std::string joined;
  std::size_t start = 0;
  // The bound includes text.size(), so an empty text or one ending in a comma gets a last, empty
  // item, which is dropped. The final step sets start to size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && isBlank(text[first])) {
      ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
      --last;
    }
    // Blank items vanish along with their comma: " a, ,b " becomes "a,b", and a text of only
    // commas and blanks becomes empty.
    if (last > first) {
      if (!joined.empty()) {
        joined += ',';
      }
      joined += firstCharacters(text.substr(first, last - first), kMaxItemCharacters);
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace Vexlo
