// vexlo/web/notification_area.h
//
// The message banner of the console's pages: notifications (a text, a level and
// whether it stays) rendered into two variables of a page template, one for the
// notifications that stay and one, for a single rendering, for the others.
// Errors go to the front; the other levels keep the order they were added in.
// Texts are escaped here, so callers pass plain text.
//
// Thread: one area serves every session of a site, so each operation runs under
// the area's lock. The template is written under that lock too: an owner that
// renders the template on several threads gives the area the lock it renders
// under, so that both never touch the template at once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Vexlo {

class Template;

class NotificationArea {
public:
  static constexpr int kSuccess = 0;
  static constexpr int kNotice = 1;
  static constexpr int kWarning = 2;
  static constexpr int kError = 4;

  // `page` must outlive the area. Both variables start empty (persistent
  // scope).
  NotificationArea(Template &page, std::string persistent_variable,
                   std::string one_shot_variable);
  // The same, every operation holding `page_mutex` (which must outlive the
  // area) instead of a lock of its own.
  NotificationArea(Template &page, std::mutex &page_mutex,
                   std::string persistent_variable,
                   std::string one_shot_variable);
  NotificationArea(const NotificationArea &) = delete;
  NotificationArea &operator=(const NotificationArea &) = delete;

  // Forgets every notification and empties both variables.
  void clear();
  // Forgets the notifications of `level`; the variables keep what they hold
  // until the next add.
  void removeLevel(int level);
  // Queues the notification (an error at the front) and renders the queue into
  // the variables.
  void add(const std::string &text, int level, int persistent);
  // Forgets every notification that does not stay, then adds a one-shot one.
  void replace(const std::string &text, int level);

private:
  struct Notification {
    std::string text;
    int level;
    int persistent;
  };
  void addLocked(const std::string &text, int level, int persistent);
  void renderLocked();

  std::mutex own_mutex_;
  std::mutex &mutex_; // own_mutex_ or the owner's
  Template &page_;    // written under mutex_
  const std::string persistent_variable_;
  const std::string one_shot_variable_;
  std::deque<Notification> notifications_; // guarded by mutex_
};

} // namespace Vexlo
