// vexlo/pages/build_id.h
//
// The identifier of this build: nine lower-case hexadecimal digits fixed when the build is
// configured (from the source's commit; zeros outside a repository).
#pragma once

#include <string_view>

namespace Vexlo {

std::string_view buildId();

}  // namespace Vexlo
