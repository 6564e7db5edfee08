// vexlo/web/mime_types.h
//
// The content types of the console's static files, by file extension.
#pragma once

#include <string>

namespace http::server::mime_types {

// The content type of `extension` (without the dot, compared exactly); "text/plain" for any
// extension not in the table.
std::string extension_to_type(const std::string& extension);

}  // namespace http::server::mime_types
