// Cost of the tailing hot path per line: the generic record matcher over 64 KiB reads, the
// default include-everything filter, one log-file event per kept line, and its rendering in an
// RFC 5424 layout (plain fields, or the JSON body the layout's field parser fills). Lines are made
// here: a generic application line, and IIS W3C and Apache access lines of typical length.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_match.h"
#include "vexlo/foundation/log.h"

namespace {

constexpr std::size_t kLines = 1000000;
constexpr std::size_t kReadSize = 65536;  // what one read of a file takes at most

std::string line(const std::string& type, std::size_t n) {
  const std::string id = std::to_string(n);
  if (type == "IISWebLog") {
    return "2024-03-05 07:08:09 192.0.2.1 GET /shop/item.aspx id=" + id +
           " 443 - 198.51.100.7 Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) "
           "https://www.example.com/ 200 0 0 " +
           std::to_string(n % 997);
  }
  if (type == "ApacheLog") {
    return "198.51.100.7 - alice [05/Mar/2024:07:08:09 +0100] \"GET /shop/item?id=" + id +
           " HTTP/1.1\" 200 " + std::to_string(n % 65536);
  }
  return "2024-03-05 07:08:09,123 INFO  [worker-3] order " + id +
         " accepted for customer 4711 after 12 ms (queue depth 0)";
}

// The file content a watch would read, cut into reads of at most 64 KiB.
std::vector<std::string> reads(const std::string& type) {
  std::vector<std::string> chunks;
  std::string chunk;
  for (std::size_t n = 0; n < kLines; ++n) {
    chunk += line(type, n);
    chunk += '\n';
    if (chunk.size() >= kReadSize) {
      chunks.emplace_back(chunk, 0, kReadSize);
      chunk.erase(0, kReadSize);
    }
  }
  chunks.push_back(chunk);
  return chunks;
}

void runPipeline(benchmark::State& state, const std::string& type, Vexlo::OutputFormatType code) {
  // The agent runs at its configured level; the debug trace of every line is not part of the path.
  Vexlo::log::setLevel("", Vexlo::log::warning);
  const std::vector<std::string> chunks = reads(type);
  const boost::regex separator{std::string(LogAudit::GenericMatch::kLineEnd)};
  auto directive = std::make_shared<LogAudit::WatchDirective>();
  directive->set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/app", "current.log");
  auto filter = std::make_shared<LogAudit::Filter>();
  filter->setState(Vexlo::EntityState::Active);
  const std::vector<std::shared_ptr<LogAudit::Filter>> filters{filter};
  Vexlo::OutputFormat format;
  format.code = code;
  format.product = "Vexlo WEC";
  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string carried;
    for (const std::string& chunk : chunks) {
      const auto match = LogAudit::GenericMatch::create(separator, 16384, directive);
      const LogAudit::MatchState cut = match->take(carried, chunk, chunk.size());
      carried = cut.remainder;
      LogAudit::applyFilters(*match, filters);
      while (const LogAudit::KeptText* kept = match->frontKept()) {
        LogAudit::Event event(type, "/var/log/app/current.log", std::move(match->textAt(kept->first)),
                              kept->second->getCriticalities(), "wec01");
        event.setUseUtc(true);
        bytes += event.format(format).size();
        ++lines;
        match->popKept();
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.counters["rendered_bytes_per_line"] =
      lines == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(lines);
}

void BM_GenericLines5424(benchmark::State& state) {
  runPipeline(state, "GenericLog", Vexlo::SYSLOG_5424);
}
void BM_GenericLinesJson(benchmark::State& state) { runPipeline(state, "GenericLog", Vexlo::JSON); }
void BM_IisLinesJson(benchmark::State& state) { runPipeline(state, "IISWebLog", Vexlo::JSON); }
void BM_ApacheLinesJson(benchmark::State& state) { runPipeline(state, "ApacheLog", Vexlo::JSON); }

// Space a writer reserved and filled with zeros (a preallocated or crashed log): each zero ends an
// empty record, so the matcher goes through 64 MiB of separators without making a text.
void BM_ZeroFilledReads(benchmark::State& state) {
  const boost::regex separator{std::string(LogAudit::GenericMatch::kLineEnd)};
  auto directive = std::make_shared<LogAudit::WatchDirective>();
  directive->set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/app", "current.log");
  const std::string zeros(kReadSize, '\0');
  constexpr std::size_t kReads = 1024;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kReads; ++n) {
      const auto match = LogAudit::GenericMatch::create(separator, 16384, directive);
      benchmark::DoNotOptimize(match->take("", zeros, zeros.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReads * kReadSize));
}

BENCHMARK(BM_ZeroFilledReads)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GenericLines5424)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GenericLinesJson)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IisLinesJson)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApacheLinesJson)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
