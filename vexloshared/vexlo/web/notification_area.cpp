// vexlo/web/notification_area.cpp
#include "vexlo/web/notification_area.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vexlo/foundation/common.h"
#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

// Keeps a queue of notifications and turns it into HTML blocks held by two variables of a page
// template. The public operations take the mutex; add and replace then go through addLocked, which
// queues the entry, to renderLocked, which rebuilds both variables from the whole queue. Entries
// leave the queue only through clear, removeLevel or replace, so a one-shot entry that none of
// them dropped is rendered again by the next add.
struct LevelLook {
  std::string_view class_name;
  std::string_view heading;
};

LevelLook lookOf(int level) {
  switch (level) {
  case NotificationArea::kNotice:
    return {"info", "<i class='fa fa-exclamation-triangle'></i> Notice"};
  case NotificationArea::kWarning:
    return {"warning", "<i class='fa fa-exclamation-triangle'></i> Warning"};
  case NotificationArea::kError:
    return {"critical", "<i class='fa fa-exclamation-triangle'></i> Error"};
  // Any other number, such as 3, also gets the success look.
  default:
    return {"default", "<i class='fa fa-check'></i> Success"};
  }
}

void appendBlock(std::string &out, const std::string &text, int level) {
  const LevelLook look = lookOf(level);
  out += "<div class=\"notification-area ";
  out += look.class_name;
  out += "\"><span> ";
  out += look.heading;
  out += "&nbsp;</span>";
  // Every piece between line feeds is a line, empty ones included.
  std::string_view rest(text);
  // The line is written before the test for the end, so the piece after the last line feed counts
  // too: "a\nb\n" gives "a<br/>b<br/><br/>", and an empty text gives one "<br/>".
  for (;;) {
    const auto end = rest.find('\n');
    out += htmlEscapeWithApostrophe(rest.substr(0, end));
    out += "<br/>";
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  out += "</div>";
}

} // namespace

// own_mutex_ is not constructed yet when it is passed on, which works because the other
// constructor only binds a reference to it and locks nothing.
NotificationArea::NotificationArea(Template &page,
                                   std::string persistent_variable,
                                   std::string one_shot_variable)
    : NotificationArea(page, own_mutex_, std::move(persistent_variable),
                       std::move(one_shot_variable)) {}

NotificationArea::NotificationArea(Template &page, std::mutex &page_mutex,
                                   std::string persistent_variable,
                                   std::string one_shot_variable)
    : mutex_(page_mutex), page_(page), persistent_variable_(std::move(persistent_variable)),
      one_shot_variable_(std::move(one_shot_variable)) {
  page_.set(persistent_variable_, "", Template::kPersistent);
  page_.set(one_shot_variable_, "", Template::kPersistent);
}

void NotificationArea::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.clear();
  page_.set(persistent_variable_, "", Template::kPersistent);
  page_.set(one_shot_variable_, "", Template::kPersistent);
}

void NotificationArea::removeLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(notifications_,
                [&](const Notification &n) { return n.level == level; });
}

void NotificationArea::add(const std::string &text, int level, int persistent) {
  std::lock_guard<std::mutex> lock(mutex_);
  addLocked(text, level, persistent);
}

void NotificationArea::replace(const std::string &text, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(notifications_,
                [](const Notification &n) { return n.persistent != 1; });
  // Calls addLocked, not add: the lock is already held, and a std::mutex must not be locked twice
  // by one thread.
  addLocked(text, level, 0);
}

void NotificationArea::addLocked(const std::string &text, int level,
                                 int persistent) {
  // The newest error comes first: errors E1 then E2 after a notice N leave the queue as E2, E1, N.
  if (level == kError) {
    notifications_.push_front({text, level, persistent});
  } else {
    notifications_.push_back({text, level, persistent});
  }
  renderLocked();
}

void NotificationArea::renderLocked() {
  std::string persistent_text;
  std::string one_shot_text;
  // Queue order holds within each variable separately, so an error leads only the blocks that
  // share its variable.
  for (const Notification &n : notifications_) {
    appendBlock(n.persistent != 0 ? persistent_text : one_shot_text, n.text,
                n.level);
  }
  page_.set(one_shot_variable_, one_shot_text, Template::kOneRendering);
  page_.set(persistent_variable_, persistent_text, Template::kPersistent);
}

} // namespace Vexlo
