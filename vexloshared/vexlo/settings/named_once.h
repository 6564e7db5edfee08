// vexlo/settings/named_once.h
//
// NamedOnce keeps what the settings have said about stored values they refuse (a refused value, a
// malformed entry, an entry after a gap), so that each finding is logged once: the same finding
// on the next load, such as the comparison load the agent makes at every check interval, is not
// logged again. A finding that goes (the value was mended) or changes is named again when it
// comes (back).
//
// A store and the copies it makes of itself share one record; separate stores keep their own.
// Thread: any; the record has its own mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Vexlo {

class NamedOnce {
public:
  // True the first time `topic` comes with `finding`, and whenever the finding differs from the
  // one named last for the topic.
  bool first(const std::string& topic, const std::string& finding);
  // The topic's finding is gone: the next one is named again.
  void forget(const std::string& topic);

private:
  std::mutex mutex_;
  std::map<std::string, std::string> named_;  // topic, finding; guarded by mutex_
};

}  // namespace Vexlo
