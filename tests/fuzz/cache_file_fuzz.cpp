// Cache files left by an earlier run, as the agent reads them at start: the legacy file of all
// queues and one queue's own file (bytes before the input's first NUL, and after it). The events
// read are then rendered and saved again, as at the next stop.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/output_format.h"
#include "vexlo/events/queue.h"
#include "vexlo/events/queue_group.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "VexloWEC_";
constexpr const char* kLegacyFile = "VexloWEC_Event.cache";

// A folder of this process's own, removed at exit.
class CacheFolder {
 public:
  CacheFolder()
      : path_(fs::temp_directory_path() / ("vexlo-fuzz-cache-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~CacheFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  static const CacheFolder folder;
  const fs::path& dir = folder.path();
  const auto [legacy, own] = vexlo_fuzz::splitAtNul(vexlo_fuzz::asText(data, size));

  Vexlo::DestinationSettings collector;
  collector.network.host = "collector";
  collector.network.port = 514;
  std::string own_name(kPrefix);
  own_name += collector.getCacheId();
  own_name += ".cache";
  writeFile(dir / kLegacyFile, legacy);
  writeFile(dir / own_name, own);

  Vexlo::QueueGroup group;
  Vexlo::EventCache registry(Vexlo::kRefuseWhenFull);
  registry.updateQueues(group, 8, {collector});
  registry.loadCaches(dir, kPrefix, "agenthost", "VexloWEC", "5.8.1");
  for (const auto& [name, entry] : registry.getQueues()) {
    for (const auto& event : entry.queue->spilledFront(8)) {
      // Every line layout a destination may use; a cached text must render as any event does.
      for (std::int64_t code = 0; code <= 7; ++code) {
        Vexlo::OutputFormat layout;
        layout.code = Vexlo::OutputFormat::toType(code);
        try {
          (void)event->format(layout);
        } catch (const Vexlo::EventFormatException&) {
        }
      }
    }
  }
  registry.saveCaches(dir, kPrefix);

  std::error_code ignored;
  for (const auto& file : fs::directory_iterator(dir, ignored)) {
    fs::remove(file.path(), ignored);
  }
  return 0;
}
