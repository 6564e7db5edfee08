// oslayer/registry/linux/name_folding.h
//
// The form in which the store compares and orders key and value names: each letter of Basic
// Latin, Latin-1, Latin Extended-A, Greek and Cyrillic is replaced by its upper case (Unicode
// simple mappings), as Windows compares registry names by upper-casing. Other characters stay.
// The mapping is fixed here, not taken from a library, because folded names are stored.
#pragma once

#include <string>
#include <string_view>

namespace oslayer::registry {

char32_t upperCase(char32_t c);

// `name` must be well-formed UTF-8.
std::string foldName(std::string_view name);

}  // namespace oslayer::registry
