// vexlo/vocabulary/agent_manager.cpp
#include "vexlo/vocabulary/agent_manager.h"

#include "vexlo/foundation/version.h"

namespace Vexlo {

const std::vector<std::pair<Version, Version>>& supportedVersions() {
  // Built on the first call; the returned reference stays valid for later callers.
  static const std::vector<std::pair<Version, Version>> ranges{
      {Version(5, 8, 0, ""), Version(999, 999, 999, "")},
  };
  return ranges;
}

const std::string& agentTokenCache(const std::function<std::string()>& generate) {
  // A different generate passed on a later call is ignored.
  static const std::string token = generate();
  return token;
}

}  // namespace Vexlo
