// tests/vexloshared/vexlo/vocabulary/static_init_probe.h
//
// What a static initialiser in another translation unit read from the vocabulary, before main.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo_test {

struct StaticInitReadings {
  bool taken = false;
  std::uint8_t remote_section = 0;
  std::size_t log_level_count = 0;
  std::string status_404;
  std::string machine_root;
  std::string remote_layer_key;
  std::string hash_type_0;
  bool star_run_refused = false;
  bool subject_found = false;
  std::size_t tab_field_count = 0;
  std::size_t supported_version_ranges = 0;
  std::string cache_path;
};

const StaticInitReadings& staticInitReadings();

}  // namespace vexlo_test
