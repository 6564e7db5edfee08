// vexlo/pages/stats_page.cpp
//
// "/stats": what the agent sent to each destination since it started and over the last day, with
// a chart of the bytes per five-minute period drawn in the browser from the points written here.
#include <boost/numeric/conversion/cast.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/destination_manager.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/template.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

// Builds the statistics page as HTML plus script literals that the browser turns into charts.
// statsPage takes the destination list once, has renderStatsSection fill one section template per
// destination from a statistics snapshot, and puts the joined sections into the page template.
// Each section carries a small script that pushes its id and plot points onto a global
// destinations array, so the page template declares that array ahead of the place where the
// sections go. dailyPlotPoints writes those points; the other helpers turn times and counters into
// numbers and text.
constexpr char kStatsPage[] =
    "<h1 class=\"main-header\">Audit Service Statistics</h1>\n"
    "<div class=\"no-events\" style=\"display: none;\">No events have been sent and / or no "
    "destinations have been set up.</div>\n"
    "<div class=\"goto-bar\"><span class=\"title\">Go to</span><ul class=\"inline-list\"></ul>"
    "</div>\n"
    "<script>var destinationsCount = @@@DESTINATIONS_COUNT@@@; var destinations = [];</script>\n"
    "<div class=\"destinations-wrapper\">@@@DESTINATIONS@@@</div>\n";

// The id is the prefix of the element ids and also goes into the style selectors and the pushed
// script object, e.g. Destination2 gives Destination2_graph. A changed suffix has to change in the
// markup and in its style rule together. DAILY_PLOT lands inside a JavaScript array literal, so
// its text must be comma-separated object literals or nothing.
constexpr char kStatsSection[] =
    "<div id=\"@@@DESTINATION_ID@@@-section\" class=\"ind-destination\">\n"
    "<h2>@@@DESTINATION_NAME@@@ <small>@@@DESTINATION_ENDPOINT@@@</small></h2>\n"
    "<h3>Details</h3>\n"
    "<table class=\"no-head\">\n"
    "<tr><td>Destination</td><td>@@@DESTINATION_ENDPOINT@@@</td></tr>\n"
    "<tr><td>Status</td><td>@@@DESTINATION_STATUS@@@</td></tr>\n"
    "<tr><td>Started</td><td>@@@DESTINATION_STARTED@@@</td></tr>\n"
    "<tr><td>Total Bytes Transmitted</td><td>@@@STAT_DESTINATION_TOTAL@@@</td></tr>\n"
    "<tr><td>Average Bytes Transmitted</td><td>@@@STAT_DESTINATION_AVERAGE@@@</td></tr>\n"
    "<tr><td>Totat Events Transmitted (including Heartbeats)</td>"
    "<td>@@@STAT_DESTINATION_TOTAL_EVENTS@@@</td></tr>\n"
    "<tr><td>Daily Bytes Transmitted</td><td>@@@STAT_DESTINATION_DAILY_TOTAL@@@</td></tr>\n"
    "<tr><td>Average Bytes Transmitted Daily</td>"
    "<td>@@@STAT_DESTINATION_DAILY_AVERAGE@@@</td></tr>\n"
    "<tr><td>Daily Events Transmitted (including Heartbeats)</td>"
    "<td>@@@STAT_DESTINATION_DAILY_TOTAL_EVENTS@@@</td></tr>\n"
    "<tr><td>Events Dropped While The Queue Was Full</td>"
    "<td>@@@STAT_DESTINATION_DROPPED_EVENTS@@@</td></tr>\n"
    "<tr><td>Events Dropped As Too Large To Send</td>"
    "<td>@@@STAT_DESTINATION_TOO_LARGE_EVENTS@@@</td></tr>\n"
    "</table>\n"
    "<h3 class=\"hide-if-no-graph\">Daily Bytes Graph</h3>\n"
    "<div id=\"@@@DESTINATION_ID@@@_graph\" class=\"stats-graph hide-if-no-graph\">"
    "<div id=\"@@@DESTINATION_ID@@@_y_axis\" class=\"stats-y-axis\"></div>"
    "<div id=\"@@@DESTINATION_ID@@@_chart\" class=\"stats-chart\"></div>"
    "<div id=\"@@@DESTINATION_ID@@@_x_axis\" class=\"stats-x-axis\"></div></div>\n"
    "<div id=\"@@@DESTINATION_ID@@@_slider\" class=\"stats-slider hide-if-no-graph\"></div>\n"
    "<script>destinations.push({ id: '@@@DESTINATION_ID@@@', plot: [@@@DAILY_PLOT@@@] });"
    "</script>\n"
    "<style>#@@@DESTINATION_ID@@@_graph { position: relative; padding-left: 60px; }"
    "#@@@DESTINATION_ID@@@_y_axis { position: absolute; top: 0; bottom: 0; left: 0; width: 60px; }"
    "#@@@DESTINATION_ID@@@_slider { margin: 12px 0 24px 60px; }"
    ".ui-tooltip { font-size: 12px; }</style>\n"
    "</div>\n";

std::int64_t epochSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Counts up to 4294967295 are printed as they are. A larger one makes numeric_cast throw; the
// exception is caught and logged here, so the page still renders, with 0 in that cell.
std::string statsEventCount(std::uint64_t count) {
  try {
    return std::to_string(boost::numeric_cast<std::uint32_t>(count));
  } catch (const boost::numeric::bad_numeric_cast& e) {
    VEXLO_LOG(log::general(), error) << e.what();
    return "0";
  }
}

}  // namespace

// Puts each value but the last at first_x plus a multiple of step, and the last one at now. Values
// 5, 7, 9 with first_x 1000, step 300 and now 1720 give the points (1000, 5), (1300, 7) and (1720,
// 9). An empty vector gives an empty string and so an empty plot array.
std::string dailyPlotPoints(const std::vector<double>& values, std::int64_t first_x,
                            std::int64_t step, std::int64_t now) {
  std::ostringstream points;
  // The text is read as JavaScript, so the global locale must not shape it: digit grouping or a
  // decimal comma would break a number apart.
  points.imbue(std::locale::classic());
  // Written as i + 1 < size because size - 1 would wrap round to a huge bound for an empty vector.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (i > 0) {
      points << ",";
    }
    points << "{ x: " << first_x + step * static_cast<std::int64_t>(i) << ", y: " << values[i]
           << "}";
  }
  if (!values.empty()) {
    // With a single value the loop has written nothing, and a comma here would put a hole at the
    // start of the array.
    if (values.size() > 1) {
      points << ",";
    }
    points << "{ x: " << now << ", y: " << values.back() << "}";
  }
  return points.str();
}

// The endpoint and status go into the markup as received, so the caller must pass them ready for
// HTML; the dates and sizes are escaped here.
std::string AgentWebSite::renderStatsSection(std::size_t number, const std::string& endpoint,
                                             const std::string& status_html,
                                             const DestinationStatistics::Snapshot& figures,
                                             std::uint64_t dropped) {
  Template section(kStatsSection);
  constexpr auto once = Template::kOneRendering;
  // No blank here, unlike in the displayed name, since this text becomes element ids and CSS
  // selectors.
  const std::string id = "Destination" + std::to_string(number);
  section.set("DESTINATION_ID", id, once);
  section.set("DESTINATION_NAME", "Destination " + std::to_string(number), once);
  section.set("DESTINATION_ENDPOINT", endpoint, once);
  section.set("DESTINATION_STATUS", status_html, once);
  section.set("DESTINATION_STARTED", htmlEscape(currentTimeText(figures.start_time)), once);
  section.set("STAT_DESTINATION_TOTAL", htmlEscape(formatByteSize(figures.bytes)), once);
  section.set("STAT_DESTINATION_AVERAGE", htmlEscape(formatByteSize(figures.mean_bytes)), once);
  section.set("STAT_DESTINATION_TOTAL_EVENTS", statsEventCount(figures.events), once);
  section.set("STAT_DESTINATION_DAILY_TOTAL", htmlEscape(formatByteSize(figures.daily_bytes)),
              once);
  section.set("STAT_DESTINATION_DAILY_AVERAGE",
              htmlEscape(formatByteSize(figures.daily_average)), once);
  section.set("STAT_DESTINATION_DAILY_TOTAL_EVENTS", statsEventCount(figures.daily_events), once);
  section.set("STAT_DESTINATION_DROPPED_EVENTS", statsEventCount(dropped), once);
  section.set("STAT_DESTINATION_TOO_LARGE_EVENTS", statsEventCount(figures.too_large), once);
  section.set("DAILY_PLOT",
              dailyPlotPoints(figures.history, epochSeconds(figures.history_start),
                              DestinationStatistics::kPeriodSeconds, epochSeconds(now())),
              once);
  return section.render();
}

void AgentWebSite::statsPage(const http::server::request&, http::server::reply& rep,
                             Session& session) {
  updateServiceStatus();
  // The shared pointers in this local list keep each destination alive until the page is done.
  const std::vector<std::shared_ptr<Destination>> destinations =
      destination_manager_->getDestinations();
  std::string sections;
  std::size_t number = 0;
  for (const auto& destination : destinations) {
    // The display name comes escaped from the destination (a host or a file path, outside text);
    // the status is markup the destination builds itself. The figures are one snapshot, taken
    // under the statistics' own lock while the delivery thread goes on counting.
    sections += renderStatsSection(++number, destination->getDisplayName(),
                                   destination->getStatusHtml(),
                                   destination->getStatistics().snapshot(),
                                   destination_manager_->droppedEvents(*destination));
  }
  Template page(kStatsPage);
  constexpr auto once = Template::kOneRendering;
  // The count below comes from the same list as the sections, so the script's number agrees with
  // the sections written.
  page.set("DESTINATIONS", destinations.empty() ? "none" : sections, once);
  page.set("DESTINATIONS_COUNT", std::to_string(destinations.size()), once);
  rep.content = renderPage(session, page.render(),
                           "<script>" + std::string(webTemplate("stats_page")) + "</script>");
}

}  // namespace Vexlo
