// The log-file module's pages under many sessions at once, over the real module and a plain
// console site (not the agent's whole site), so that the ThreadSanitizer pass builds only the
// module, its pages and the site's frame for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/log_event.h"
#include "logaudit/web_handlers.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/module.h"
#include "vexloshared/vexlo/pages/console_forms.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace LogAudit {
namespace {

bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// Many sessions at once on the module's lists and its latest events: the site's banner, frame and
// status are shared by all of them, and each answer must still be a whole page or a redirect.
TEST(LogPagesSessions, SixteenSessionsAtOnceGetPagesOrRedirects) {
  vexlo_test::TempStateRoot root;
  const auto logs = root.path() / "logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "a.log") << "a line\n";
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console(false);
  auto configuration = std::make_shared<Configuration>(1);
  console.settings().addModuleConfiguration("LogAudit", configuration);
  ASSERT_TRUE(console.settings().load(0));
  auto driver = std::make_shared<Driver>(configuration);
  // The lines the watches read are taken, as a service with a destination takes them.
  driver->setEventCallback([](const std::shared_ptr<Vexlo::Event>&) { return true; });
  Vexlo::Loadable::Registry modules{{"LogAudit", std::make_shared<Vexlo::Module<Driver>>(driver)}};
  Vexlo::Loadable::loadAll(modules);
  driver->resume();
  Vexlo::EventBufferRegistry buffers;
  buffers["LogAudit"] = std::make_unique<Vexlo::EventBuffer<Event>>(20);
  auto shared = std::make_shared<Event>("GenericLog", "/var/log/app.log", "shared",
                                        Vexlo::Event::Criticalities{4, 4, 4, 4, 0, 1}, "host");
  shared->setSent();
  Vexlo::recordLatestEvent(buffers, "LogAudit", shared);
  auto handlers = std::make_unique<WebHandlers>(
      std::static_pointer_cast<Vexlo::Module<Driver>>(modules["LogAudit"]), console.site(), buffers);

  constexpr int kSessions = 16;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<vexlo_test::PageSession>> browsers;
  for (int n = 0; n < kSessions; ++n) {
    browsers.push_back(std::make_unique<vexlo_test::PageSession>(console.site()));
    browsers.back()->get("/log");
  }
  std::atomic<int> bad{0};
  std::mutex first_bad_mutex;
  std::string first_bad;  // what the first wrong answer was
  const auto wrong = [&](const std::string& what) {
    ++bad;
    std::lock_guard lock(first_bad_mutex);
    if (first_bad.empty()) {
      first_bad = what;
    }
  };
  std::atomic<bool> go{false};
  // Built once, before the threads: building a std::regex fills libstdc++'s shared cache of
  // narrowed characters, unguarded, which ThreadSanitizer reports when threads build at once.
  const std::regex move_up("name=\"moveup-([^\"]+)\"");
  std::vector<std::thread> threads;
  for (int n = 0; n < kSessions; ++n) {
    threads.emplace_back([&, n] {
      while (!go) {
        std::this_thread::yield();
      }
      vexlo_test::PageSession& browser = *browsers[n];
      const auto check = [&](const http::server::reply& rep) {
        const bool page = rep.status == 200 && has(rep.content, "</html>");
        const bool redirect = rep.status == 302 && !rep.location.empty();
        if (!page && !redirect) {
          wrong("status " + std::to_string(rep.status) + ": " + rep.content.substr(0, 400));
        }
      };
      for (int round = 0; round < kRounds; ++round) {
        check(browser.post("/log", {{"ui_add", "Add"}}));
        check(browser.post("/setlog", {{"str_log_name", logs.string() + "/*.log"},
                                       {"ui_ChangeConfiguration", "Change Configuration"}}));
        check(browser.post("/filter", {{"ui_add", "Add"}}));
        check(browser.post("/setfilter", {{"str_match", "x" + std::to_string(round) + "*"},
                                          {"ui_ChangeConfiguration", "Change Configuration"}}));
        const auto filters = browser.get("/filter");
        check(filters);
        std::smatch found;
        if (std::regex_search(filters.content, found, move_up)) {
          check(browser.post("/filter", {{"moveup-" + found[1].str(), "Up"}}));
        }
        // Whole; while another session holds the module it says so instead of listing events.
        if (const std::string table = handlers->latestEventsTable(); !has(table, "</table>")) {
          wrong("latest events: " + table.substr(0, 400));
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad.load(), 0) << first_bad;
  EXPECT_EQ(configuration->getWatchDirectives().size(),
            static_cast<std::size_t>(kSessions * kRounds));
  handlers.reset();
  Vexlo::Loadable::unloadAll(modules);
}

}  // namespace
}  // namespace LogAudit
