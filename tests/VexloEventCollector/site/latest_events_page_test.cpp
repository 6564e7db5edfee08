// The latest-events page of the Windows site: the event-log table from the delivered events, the
// view choice and its cookie, the self-reload that keeps no session alive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "site_fixture.h"
#include "support/console/agent_console.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace {

using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::occurrences;
using vexlo_test::sessionOf;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
// Holds the five characters that HTML escaping must replace, plus a line feed and a two-byte UTF-8
// letter. The last two must come through unchanged, as the expected text below shows.
const std::string kHostile = "\"<script>alert(1)</script>\" & 'x'\n\xc3\xa9";
const std::string kHostileShown =
    "&quot;&lt;script&gt;alert(1)&lt;/script&gt;&quot; &amp; &#39;x&#39;\n\xc3\xa9";

// EnableEventXML is written in both cases, as 0 or 1, so the tests don't depend on its default.
// Call this before building LatestEvents.
void seedSettings(bool event_xml = false) {
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"EnableEventXML", event_xml ? 1u : 0u}});
}

// The fixed date lets a test compare the page's own format: this text appears there as "Mon,
// 2024-Jan-15 13:45:02". With sent set to false the event is in the buffer but gets no row.
std::shared_ptr<WindowsAgentEvent> delivered(std::int32_t id, const std::string& type = "Info",
                                             bool sent = true) {
  auto event = std::make_shared<WindowsAgentEvent>();
  event->setEventId(id);
  event->setEventType(type);
  event->setDateText("Mon Jan 15 13:45:02 2024");
  if (sent) {
    event->setSent();
  }
  return event;
}

// The site over a service with the event-log buffer and, when asked, a file-integrity module.
class LatestEvents {
 public:
  // The event buffer and the optional module are registered before the site is created, which is
  // why site_ is a pointer filled in the body and not in the initializer list. It is declared
  // after fixture_, so it goes away before the service it refers to.
  explicit LatestEvents(const ModuleWebHandlerMakers& makers = {}, bool with_fim = false) {
    fixture_.service().registerEventBuffer<WindowsAgentEvent>("EventLog");
    if (with_fim) {
      fixture_.service().registerModule(
          "FIM", std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));
    }
    site_ = std::make_unique<WindowsVexloAgentWebSite>(fixture_.service(),
                                                       fixture_.configuration(), makers);
  }
  // Puts the event into the buffer directly, with no destination involved. The name must be the
  // one registered in the constructor.
  void deliver(const std::shared_ptr<WindowsAgentEvent>& event) {
    Vexlo::recordLatestEvent(fixture_.service().getEventBuffers(), "EventLog", event);
  }
  WindowsVexloAgentWebSite& site() { return *site_; }

 private:
  vexlo_test::SiteFixture fixture_;
  std::unique_ptr<WindowsVexloAgentWebSite> site_;
};

// The rows of the table, in order: the event id of each.
std::vector<std::string> rowIds(const std::string& table) {
  // Takes the first bold cell of each row as the id, then jumps to the end of that row so that
  // later bold cells in it are passed over. The 7 added below is the length of the "<td><b>"
  // marker.
  std::vector<std::string> ids;
  for (auto at = table.find("<td><b>"); at != std::string::npos;
       at = table.find("<td><b>", at + 1)) {
    at += 7;
    ids.push_back(table.substr(at, table.find("</b>", at) - at));
    at = table.find("</tr>", at);  // the source cell holds a bold name too
  }
  return ids;
}

TEST(LatestEventsTable, RowsNewestFirstSentOnlyNewOnce) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  LatestEvents page;
  EXPECT_NE(page.site().eventLogTable().find(
                "<tr><td>&nbsp;</td><td colspan='9'>No events logs are currently available</td>"
                "</tr>"),
            std::string::npos);

  page.deliver(delivered(1));
  page.deliver(delivered(2, "Info", false));  // delivered to no destination yet: no row
  page.deliver(delivered(3));
  // Building the table has a side effect: the rows it shows stop being new. Each call therefore
  // counts as one view of the page, and the results are kept in variables instead of calling again
  // for every check.
  const std::string first = page.site().eventLogTable();
  EXPECT_EQ(rowIds(first), (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(occurrences(first, "<tr class=\"is-new row-"), 2u) << first;
  EXPECT_EQ(first.find("<th>XML</th>"), std::string::npos);
  EXPECT_NE(first.find("<td>Mon, 2024-Jan-15 13:45:02"), std::string::npos) << first;

  page.deliver(delivered(4));
  const std::string second = page.site().eventLogTable();
  EXPECT_EQ(rowIds(second), (std::vector<std::string>{"4", "3", "1"}));
  // Event 4 alone is new; 3 and 1 were already shown by the first call and keep their rows without
  // the mark.
  EXPECT_EQ(occurrences(second, "<tr class=\"is-new row-"), 1u) << second;
  EXPECT_NE(second.find("<tr class=\"is-new row-"), second.find("<tr class=\" row-"));
}

TEST(LatestEventsTable, ReturnCodeClassComparesWholeTexts) {
  // The comparison takes the whole text and its case into account: "Warn" is PRIORITY but
  // "Warning" is CLEAR, and "Error" is CRITICAL but "error" is CLEAR. Any text outside the first
  // five falls to CLEAR.
  const std::pair<const char*, const char*> cases[] = {
      {"Error", "CRITICAL"},  {"Critical", "CRITICAL"},   {"Fail", "CRITICAL"},
      {"Warn", "PRIORITY"},   {"Info", "PRIORITY"},       {"Warning", "CLEAR"},
      {"Information", "CLEAR"}, {"Success Audit", "CLEAR"}, {"Failure Audit", "CLEAR"},
      {"error", "CLEAR"},
  };
  vexlo_test::TempStateRoot root;
  seedSettings();
  LatestEvents page;
  for (const auto& [type, css] : cases) {
    SCOPED_TRACE(type);
    // Events pile up in the same buffer over the loop. The check still belongs to one case,
    // because the searched cell holds the complete type between its tags, so "Warn" can't match a
    // "Warning" row.
    page.deliver(delivered(7, type));
    const std::string table = page.site().eventLogTable();
    EXPECT_NE(table.find(std::string("<td class=\"cell-") + css + "\">" + type + "</td>"),
              std::string::npos)
        << table;
  }
}

TEST(LatestEventsTable, OutsideTextShownAsTextAndXmlColumnOnlyWhenEnabled) {
  // Each pass has a new state root and a new site, so the XML setting of the first can't carry
  // over into the second.
  for (const bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "xml" : "no xml");
    vexlo_test::TempStateRoot root;
    seedSettings(xml);
    LatestEvents page;
    auto event = delivered(4624);
    event->setUserName(kHostile);
    event->setExpandedText(kHostile);
    event->setCategory(kHostile);
    event->setHost(kHostile);
    event->setXml("<Event><Data>" + kHostile + "</Data></Event>");
    page.deliver(event);
    const std::string table = page.site().eventLogTable();
    EXPECT_EQ(table.find("<script>"), std::string::npos) << table;
    // User name, text, category and host give four escaped copies. The XML cell embeds the same
    // text once more, which makes five when that column is enabled.
    EXPECT_EQ(occurrences(table, kHostileShown), xml ? 5u : 4u) << table;
    EXPECT_EQ(table.find("<th>XML</th>") != std::string::npos, xml);
    EXPECT_EQ(table.find("<td>&lt;Event&gt;") != std::string::npos, xml);
  }
}

TEST(LatestEventsTable, ConcurrentPagesShowAnEventAsNewExactlyOnce) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  LatestEvents page;
  // The final sum is only right if the buffer keeps all these events and the table shows them, so
  // this number must not exceed either limit.
  constexpr int kEvents = 20;
  for (int id = 1; id <= kEvents; ++id) {
    page.deliver(delivered(id));
  }
  std::atomic<bool> go{false};
  // Sized before the threads start and not changed after, so each reader's reference stays valid.
  // Each thread writes only its own element, and the main thread reads them after the joins.
  std::vector<std::string> tables(8);
  std::vector<std::thread> readers;
  for (std::string& table : tables) {
    readers.emplace_back([&] {
      // Holds all readers until every thread exists, so that their calls overlap. Without it the
      // first could finish before the last one starts.
      while (!go) {
        std::this_thread::yield();
      }
      table = page.site().eventLogTable();
    });
  }
  go = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  std::size_t marked = 0;
  for (const std::string& table : tables) {
    marked += occurrences(table, "<tr class=\"is-new row-");
  }
  // Which reader marks which event is open, so only the sum is fixed. More than 20 would mean that
  // two pages marked the same event, and fewer that a mark was lost.
  EXPECT_EQ(marked, static_cast<std::size_t>(kEvents));
}

// Stands in for the file module's pages with fixed markup, so the test can tell which view was
// drawn and which menu entry was selected without any real file events.
class FakeFilePages : public ModuleWebHandlers {
 public:
  std::string menuItem(bool selected) override {
    return std::string("<li><a href=\"?FIM\" class=\"btn ") + (selected ? "selected" : "") +
           "\">Files</a></li>";
  }
  std::string latestEventsTable() override { return "<p>file events</p>"; }
};

// The marker for a missing cookie differs from an empty value, so a failed comparison shows which
// of the two happened.
std::string cookieOf(const http::server::reply& rep, const std::string& name) {
  for (const auto& cookie : rep.cookies) {
    if (cookie.name == name) {
      return cookie.value;
    }
  }
  return "(none)";
}

TEST(LatestEventsPage, ViewFromQueryThenCookieAndTheReload) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  ModuleWebHandlerMakers makers;
  // The maker ignores its arguments. It is only half of what the view needs: the second argument
  // of LatestEvents below also registers the FIM module with the service.
  makers.file = [](auto, Vexlo::AgentWebSite&, Vexlo::EventBufferRegistry&) {
    return std::make_unique<FakeFilePages>();
  };
  LatestEvents page(makers, true);
  const std::string view_cookie = "VexloWEC_ModuleView";

  // With neither a query nor a cookie the event log is chosen, and the choice is written to the
  // cookie at once. The automatic reload points to a separate address, not to the page itself.
  auto rep = answer(page.site(), consoleRequest("/eventlog"));
  const std::string session = sessionOf(rep);
  EXPECT_EQ(rep.refresh, "15;url=/eventlogAutoRefresh");
  EXPECT_EQ(cookieOf(rep, view_cookie), "EventLog");
  EXPECT_NE(rep.content.find("class=\"btn selected\">Event Logs</a>"), std::string::npos);
  EXPECT_NE(rep.content.find("No events logs are currently available"), std::string::npos);
  EXPECT_NE(rep.content.find("No destinations are defined."), std::string::npos);

  // One request and the view it must lead to. The same name is expected in the reply's cookie, so
  // the choice carries over to the next request.
  struct Step {
    const char* uri;
    const char* cookie;  // the view cookie the request carries, or none
    const char* view;
  };
  // The query wins over the cookie, and the cookie counts only when there is no query. A name that
  // isn't available, such as NoSuchModule or the unregistered RIM, falls back to EventLog, even if
  // the cookie names a working view.
  const Step steps[] = {
      {"/eventlog?FIM", nullptr, "FIM"},
      {"/eventlog", "FIM", "FIM"},
      {"/eventlog?NoSuchModule", "FIM", "EventLog"},
      {"/eventlog?RIM", nullptr, "EventLog"},
      {"/eventlog?EventLog", "FIM", "EventLog"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.uri);
    auto req = consoleRequest(step.uri, session);
    if (step.cookie != nullptr) {
      req.cookies[view_cookie] = step.cookie;
    }
    rep = answer(page.site(), req);
    EXPECT_EQ(cookieOf(rep, view_cookie), step.view);
    const bool files = std::string(step.view) == "FIM";
    EXPECT_EQ(rep.content.find("<p>file events</p>") != std::string::npos, files);
    EXPECT_EQ(rep.content.find("class=\"btn selected\">Files") != std::string::npos, files);
    EXPECT_EQ(rep.content.find("class=\"btn selected\">Event Logs") != std::string::npos, !files);
  }

  // The reload address draws nothing itself; it sends the browser on to the page.
  rep = answer(page.site(), consoleRequest("/eventlogAutoRefresh", session));
  EXPECT_EQ(rep.status, 302);
  EXPECT_EQ(rep.location, "/eventlog");
}

TEST(LatestEventsPage, ReloadsKeepNoSessionAlive) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  LatestEvents page;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The site reads this variable through the reference at every call, so the test moves time
  // forward by changing now and needs no real waiting.
  page.site().setClock([&] { return now; });
  const std::string session = sessionOf(answer(page.site(), consoleRequest("/eventlog")));
  ASSERT_FALSE(session.empty());
  // The page's own reloads for the next 885 seconds: each is the companion, then the page.
  for (int reload = 0; reload < 59; ++reload) {
    // Follows the 15 seconds of the page's refresh header. 59 rounds make 885 seconds, and until
    // then no reply may hand out a different session.
    now += std::chrono::seconds(15);
    answer(page.site(), consoleRequest("/eventlogAutoRefresh", session));
    const auto rep = answer(page.site(), consoleRequest("/eventlog", session));
    ASSERT_TRUE(sessionOf(rep).empty() || sessionOf(rep) == session) << "reload " << reload;
  }
  // The last reload was only 20 seconds ago. If reloads counted as use, the session would still be
  // valid now, so the new id checked below shows that its age runs from the user's own request.
  now += std::chrono::seconds(20);  // 905 seconds after the user's request
  const auto rep = answer(page.site(), consoleRequest("/eventlog", session));
  EXPECT_FALSE(sessionOf(rep).empty());
  EXPECT_NE(sessionOf(rep), session);
}

TEST(LatestEventsPage, WithAPasswordEveryPageAsksForTheLogIn) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  // Seeded before the site is built. The requests below carry no session, and the reload address
  // must lead to the log-in just as the page does, not on to the page.
  vexlo_test::seedConsolePassword("Correct horse 1");
  LatestEvents page;
  for (const char* path : {"/eventlog", "/eventlogAutoRefresh"}) {
    SCOPED_TRACE(path);
    const auto rep = answer(page.site(), consoleRequest(path));
    EXPECT_EQ(rep.status, 302);
    EXPECT_EQ(rep.location, "/auth/login");
  }
}

}  // namespace
