// Registry export files as the registry editor imports them: the bytes are decoded (UTF-16LE or
// UTF-8, with or without a byte-order mark) and read into changes. A bad file must end in
// RegFileError, never in a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tools/vexloreg/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  try {
    const std::string text = vexloreg::decodeRegFile(vexlo_fuzz::asText(data, size));
    (void)vexloreg::parseRegText(text);
  } catch (const vexloreg::RegFileError&) {
  }
  return 0;
}
