#include "VexloEventCollector/service/agent_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/service/console_certificate.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/foundation/log_sink.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/platform/certificate_info.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/web_server.h"

namespace Vexlo {
namespace {

// Where a destination's events go, how, and in which format: the line the log shows at start. A
// file output names the file it writes today: the configured name carries the date.
std::string destinationLine(const DestinationSettings& destination) {
  const std::string format = ", format " + OutputFormat::typeName(destination.format.code);
  if (destination.kind == 0) {
    const std::string path = toNarrowString(destination.file.path);
    return "File output " +
           FileDestination::datedFileName(path, destination.file.useUtc, DeliveryClock::now()) +
           " (a file a day, " + FileDestination::makeFileName(path, "YYYYMMDD") + ")" + format;
  }
  return "Destination " + destination.network.host + ":" +
         std::to_string(destination.network.port) + " over " +
         destinationProtocolName(destination.network.protocol) + format;
}

// Each destination that cannot take events, with the reason its last connection failed.
std::string unavailableDestinations(const DestinationManager& delivery) {
  std::string text;
  for (const auto& destination : delivery.getDestinations()) {
    if (destination->isAvailable()) {
      continue;
    }
    const std::string reason = destination->failureText();
    text += (text.empty() ? "" : "; ") + destination->getDisplayName() + ": " +
            (reason.empty() ? std::string("not connected") : reason);
  }
  return text;
}

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::time_t kHourSeconds = 3600;
constexpr std::uint32_t kDefaultRecentMinutes = 10;
constexpr std::time_t kRecentErrorSeconds = 600;
// Network/CacheSizeM when the settings hold none: the megabytes each queue's events may take.
constexpr std::uint32_t kDefaultCacheMegabytes = 10;

boost::logic::tribool toTribool(QueuePushResult result) {
  switch (result) {
    case QueuePushResult::Queued:
      return true;
    case QueuePushResult::QueuedNowFull:
      return boost::logic::indeterminate;
    default:
      return false;
  }
}

// Taken by a queue, with or without room left.
bool taken(boost::logic::tribool result) {
  return static_cast<bool>(result) || boost::logic::indeterminate(result);
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string name(std::string_view text) { return std::string(text); }

// A Config value as a number; `fallback` when the settings hold none that reads as one.
std::uint32_t configNumber(AgentSettings& settings, std::string_view key, std::uint32_t fallback) {
  Settings::Lock lock(settings);
  return settings.getOptionalInt(lock, name(section::kConfig), name(key)).value_or(fallback);
}

std::uint32_t networkNumber(AgentSettings& settings, std::string_view key, std::uint32_t fallback) {
  Settings::Lock lock(settings);
  return settings.getOptionalInt(lock, name(section::kNetwork), name(key)).value_or(fallback);
}

std::uint32_t remoteNumber(AgentSettings& settings, std::string_view key, std::uint32_t fallback) {
  Settings::Lock lock(settings);
  return settings.getOptionalInt(lock, name(section::kRemote), name(key)).value_or(fallback);
}

std::string configText(AgentSettings& settings, std::string_view section, std::string_view key) {
  Settings::Lock lock(settings);
  return settings.getOptionalString(lock, name(section), name(key)).value_or("");
}

// The system's message for an engine error code, on one line. A code the system has no text for
// is named by its number instead of failing: the report must not fail where it explains a failure.
std::string errorText(std::uint32_t code) {
  std::string text = systemErrorText(code);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  if (text.empty()) {
    text = "Unknown error " + std::to_string(code);
  }
  return text;
}

// Makes a folder the agent relies on when it is missing, and says so when it cannot (`what`:
// "cache", "debug log", ...).
void ensureFolder(const std::filesystem::path& folder, const char* what) {
  if (const std::error_code error = oslayer::state::ensureDirectory(folder)) {
    VEXLO_LOG(log::general(), error) << "AgentService: Cannot create the " << what << " directory "
                                     << folder.string() << ": " << error.message();
  }
}

// The cache folder (by default the state directory's cache/) is made when missing: without it the
// unsent events of a stop would be dropped.
void ensureCacheDirectory(const std::string& path) { ensureFolder(path, "cache"); }

log::Logger& heartbeatLogger() {
  static log::Logger logger = log::makeLogger(name(kHeartbeatChannel));
  return logger;
}

}  // namespace

AgentService::AgentService(AgentSettings& settings)
    : settings_(settings),
      cache_(std::make_unique<EventCache>(kRefuseWhenFull)),
      delivery_(std::make_unique<DestinationManager>(*cache_)),
      hook_(*this),
      network_events_(std::make_unique<QueueGroup>()),
      file_events_(std::make_unique<QueueGroup>()),
      network_heartbeats_(std::make_unique<QueueGroup>()),
      file_heartbeats_(std::make_unique<QueueGroup>()),
      clock_([] { return std::time(nullptr); }) {
  delivery_->setAvailabilityCallback(
      [this](DestinationManager::State state) { onDestinationsChanged(state); });
}

AgentService::~AgentService() {
  if (delivery_->isRunning()) {
    VEXLO_LOG(log::general(), debug) << "AgentService::~AgentService()";
    try {
      AgentService::onStop();
      AgentService::onShutdown();
    } catch (const std::exception& error) {
      VEXLO_LOG(log::general(), error) << "AgentService: stop at exit failed: " << error.what();
    }
  }
  stopDebugLog();
  std::lock_guard lock(debug_thread_mutex_);
  if (debug_timer_.joinable()) {
    debug_timer_.join();
  }
  stopLogSink();
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void AgentService::onStart() {
  VEXLO_LOG(log::general(), info) << "Service start request received";
  stopLogSink();

  try {
    settings_.clearLocked();
    settings_.load(0);
    Stamps fresh;
    fresh.useUtc = configNumber(settings_, config_key::kUseUTC, 0) != 0;
    fresh.hasEventSourceId = settings_.getEventSourceId(fresh.eventSourceId);
    std::lock_guard lock(stamps_mutex_);
    stamps_ = std::move(fresh);
  } catch (const SettingsException& error) {
    VEXLO_LOG(log::general(), error) << "AgentService: Failed to load settings:" << error.what();
  }

  if (save_pending_) {
    settings_.save();
    save_pending_ = false;
  }

  log::setLevels(log_level_override_.empty()
                     ? std::to_string(configNumber(settings_, config_key::kAgentLog, 0))
                     : log_level_override_);
  startLogSink();

  if (modules_.empty()) {
    VEXLO_LOG(log::general(), info)
        << "No monitoring module is part of this build: log-file and integrity monitoring are off";
  }
  // The default folders of the timed debug log and of the heartbeat export stand for system
  // folders that always exist, and their pages accept only an existing folder (the heartbeat page
  // also while its export is off): without them the first capture, and any save of the heartbeat
  // page, would be refused.
  ensureFolder(oslayer::state::logDir(), "debug log");
  ensureFolder(oslayer::state::programDir(), "program");
  Loadable::loadAll(modules_);
  startWebServer();
  createEventQueues();
  createHeartBeatQueues(configNumber(settings_, config_key::kHeartBeat, 0));

  const std::string cache_path = configText(settings_, section::kConfig, config_key::kCachePath);
  if (!cache_path.empty()) {
    ensureCacheDirectory(cache_path);
    const std::string short_name = settings_.getProductShortName();
    cache_->loadCaches(cache_path, short_name + "_", settings_.getHostAddress(), short_name,
                       settings_.getVersion());
  }

  if (!manager_) {
    manager_ = makeManagerClient();
  }
  if (manager_) {
    manager_->start();
  } else {
    VEXLO_LOG(log::general(), info)
        << "No agent-manager client is part of this build: remote management is off";
  }
  delivery_->start();

  last_reset_check_ = now();
  last_rate_notice_ = now();

  {
    std::lock_guard lock(debug_mutex_);
    if (debug_running_) {
      setTraceFlag(true);
      log::setLevels("9");
    }
  }
  VEXLO_LOG(log::general(), info) << "Service started";
}

void AgentService::onStop() {
  VEXLO_LOG(log::general(), info) << "Service stop request received";
  Loadable::unloadAll(modules_);
  settings_.save();
  VEXLO_LOG(log::general(), info) << "Service stopped ";
  heartBeat(configNumber(settings_, config_key::kHeartBeat, 0), true);
  delivery_->stop();
  if (manager_) {
    manager_->stop();
  }
  stopLogSink();
}

void AgentService::onShutdown() {
  VEXLO_LOG(log::general(), info) << "Service shutdown request received";
  onStop();
  stopWebServer();
  VEXLO_LOG(log::general(), info) << "Service shutdown";
  saveCaches();
  save_pending_ = true;
}

void AgentService::saveCaches() {
  const std::string cache_path = configText(settings_, section::kConfig, config_key::kCachePath);
  if (!cache_path.empty()) {
    ensureCacheDirectory(cache_path);
  }
  CacheSaveReport report;
  cache_->saveCaches(cache_path, settings_.getProductShortName() + "_", &report);
  onEventsCached(report);
  network_events_->clear();
  file_events_->clear();
  network_heartbeats_->clear();
  file_heartbeats_->clear();
}

void AgentService::onEventsCached(const CacheSaveReport&) {}

void AgentService::startLogSink() {
  log::sink_backend backend([this](const boost::log::record_view& record, const std::string& line) {
    hook_.onLogRecord(record, line);
  });
  sink_ = std::make_unique<log::formatted_sink<log::sink_backend>>(
      std::move(backend),
      log::sink_formatter{settings_.getProductShortName(), settings_.getVersion()});
}

void AgentService::stopLogSink() { sink_.reset(); }

void AgentService::startWebServer() {
  if (remoteNumber(settings_, remote_key::kAllow, 0) == 0) {
    stopWebServer();
    return;
  }
  const std::string port =
      settings_.getStringLocked(std::string(section::kRemote), std::string(remote_key::kWebPort));
  const std::vector<std::string> allowed = settings_.getRestrictIPs();
  stopWebServer();
  site_ = MakeWebSite();
  if (!site_) {
    VEXLO_LOG(log::general(), info)
        << "No web site is part of this build: the Remote Web Console stays off";
    return;
  }
  if (remoteNumber(settings_, remote_key::kRestrict, 0) != 0) {
    site_->resolveAllowedHosts(allowed);
  }
  try {
    const CertificateInfo chosen =
        chooseConsoleCertificate(settings_, System::instance()->getCertificateStore());
    web_server_ = std::make_unique<WebServer>(port, *site_, settings_.isTLS13Minimum() ? 1 : 0,
                                              "0.0.0.0", "Web");
    web_server_->useCertificate(chosen.certificatePem);
    web_server_->usePrivateKey(chosen.privateKeyPem);
    web_server_->setPortSettingName(std::string(section::kRemote) + "\\" +
                                    std::string(remote_key::kWebPort));
    // Other machines are served only once a console password guards the console.
    web_server_->allowRemoteClients(site_->passwordRequired());
    web_server_->start();
  } catch (const std::exception& failure) {
    VEXLO_LOG(log::general(), error) << "Unable to start Remote Web Console: " << failure.what();
    web_server_.reset();
  }
}

void AgentService::stopWebServer() {
  if (web_server_) {
    web_server_->stop();
    web_server_.reset();
  }
  site_.reset();
}

// ---------------------------------------------------------------------------------------------
// Event intake

AgentService::EventCallback AgentService::eventCallback() {
  return [this](const std::shared_ptr<Event>& event) { return onEvent(event); };
}

boost::logic::tribool AgentService::onEvent(const std::shared_ptr<Event>& event) {
  return queueEvent(event);
}

AgentService::Stamps AgentService::stamps() {
  std::lock_guard lock(stamps_mutex_);
  return stamps_;
}

void AgentService::stamp(Event& event) {
  const Stamps current = stamps();
  event.setUseUtc(current.useUtc);
  event.setEventSourceId(current.hasEventSourceId, current.eventSourceId);
}

boost::logic::tribool AgentService::queueEvent(const std::shared_ptr<Event>& event) {
  const bool to_network = !network_events_->empty();
  const bool to_files = !file_events_->empty();
  if (!event || (!to_network && !to_files)) {
    return false;
  }
  event->setTimeNow();
  stamp(*event);

  if (to_network && to_files && file_events_->holdsBack()) {
    // A file destination that writes is waited for like a network one: taken by the network
    // queues alone, the event would be lost for the file.
    return false;
  }
  // Not sent while the network queues may have delivered it and the file queues not taken it.
  const Event::HandOver hand_over(*event);
  boost::logic::tribool result = false;
  if (to_network) {
    result = toTribool(network_events_->push(event));
    if (!taken(result)) {
      // Refused by every network queue: the files do not get it either, so the source holds it.
      return false;
    }
  }
  if (to_files) {
    // A file queue that cannot take what the network queues took drops it, counted and logged
    // like a network queue's drop.
    const boost::logic::tribool file_result = toTribool(file_events_->push(event, to_network));
    if (!to_network) {
      result = file_result;
    }
  }
  return result;
}

bool AgentService::sourcesHeldBack() const {
  return network_events_->holdsBack() || file_events_->holdsBack();
}

void AgentService::createEventQueues() {
  const std::vector<DestinationSettings> destinations = settings_.getDestinations();
  for (const DestinationSettings& destination : destinations) {
    VEXLO_LOG(log::general(), info) << destinationLine(destination);
  }
  fillQueueGroups(destinations, *network_events_, *file_events_);
  // Every destination reports back: the delivery that makes an event sent may be a file's.
  const Queue::StatusCallback report = [this](const std::shared_ptr<Event>& event,
                                              const std::shared_ptr<Queue>& queue,
                                              EventStatus status) {
    onEventStatus(queue, event, status);
  };
  network_events_->setStatusCallback(report);
  file_events_->setStatusCallback(report);
}

void AgentService::createHeartBeatQueues(std::uint32_t minutes) {
  fillQueueGroups(settings_.getHeartBeatDestinations(false), *network_heartbeats_,
                  *file_heartbeats_);
  heartBeat(minutes, false);
}

void AgentService::fillQueueGroups(const std::vector<DestinationSettings>& list,
                                   QueueGroup& network, QueueGroup& file) {
  // Each queue is bounded by the memory its events take, not by a count: a count sized for the
  // largest events holds few typical ones, and a queue that shares its events with the others
  // takes little memory of its own.
  const std::size_t byte_limit =
      std::size_t{std::max<std::uint32_t>(
          networkNumber(settings_, network_key::kCacheSizeM, kDefaultCacheMegabytes), 1)} *
      1024 * 1024;
  std::vector<DestinationSettings> network_list;
  std::vector<DestinationSettings> file_list;
  for (const DestinationSettings& destination : list) {
    if (destination.kind == 1) {
      network_list.push_back(destination);
    } else if (destination.kind == 0) {
      file_list.push_back(destination);
    }
  }
  try {
    cache_->updateQueues(network, Queue::kUnbounded, network_list, byte_limit);
    cache_->updateQueues(file, Queue::kUnbounded, file_list, byte_limit);
  } catch (const std::exception& error) {
    // The group keeps its former queues; the destinations page shows what is configured.
    VEXLO_LOG(log::general(), error)
        << "AgentService: Failed to build the destination queues: " << error.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Delivery side

void AgentService::onEventStatus(const std::shared_ptr<Queue>& queue,
                                 const std::shared_ptr<Event>& /*event*/, EventStatus status) {
  if (status != EventStatus::RateLimitReached || !queue) {
    return;
  }
  const DestinationSettings destination = queue->getDestinationSettings();
  if (!destination.rateLimits.notifyEnabled) {
    return;
  }
  ++rate_notice_count_;
  const std::time_t current = now();
  const std::time_t period =
      static_cast<std::time_t>(destination.rateLimits.notifyMsgFrequency) * 60;
  if (last_rate_notice_ + period < current) {
    queueAgentMessage("EPS event occured " + std::to_string(rate_notice_count_) +
                          " times with EPS = " + std::to_string(destination.rateLimits.limit),
                      "INFO");
    last_rate_notice_ = current;
    rate_notice_count_ = 0;
  }
}

void AgentService::onDestinationsChanged(DestinationManager::State state) {
  if (state == DestinationManager::ALL_UNAVAILABLE) {
    VEXLO_LOG(log::general(), warning) << "All configured destinations have become unavailable: "
                                       << unavailableDestinations(*delivery_);
    Loadable::pauseAll(modules_);
  } else {
    VEXLO_LOG(log::general(), info) << "One or more destinations have become available.";
    Loadable::resumeAll(modules_);
  }
}

// ---------------------------------------------------------------------------------------------
// Heartbeats and notices

std::string AgentService::getProductShortName() { return settings_.getProductShortName(); }

std::string AgentService::getVersion() { return settings_.getVersion(); }

std::shared_ptr<HeartBeatEvent> AgentService::makeHeartBeatEvent(const std::string& level,
                                                                 const std::string& text) {
  return std::make_shared<HeartBeatEvent>(settings_.getHostAddress(), level,
                                          settings_.getProductShortName(), settings_.getVersion(),
                                          text);
}

bool AgentService::queueAgentMessage(const std::string& text, const std::string& level) {
  const bool to_network = !network_heartbeats_->empty();
  const bool to_files = !file_heartbeats_->empty();
  if (!to_network && !to_files) {
    return false;
  }
  auto event = makeHeartBeatEvent(level, text);
  stamp(*event);
  const bool heartbeat = upperCase(level) == "HEARTBEAT";

  boost::logic::tribool network_side = false;
  if (to_network) {
    const auto result = toTribool(network_heartbeats_->push(event));
    network_side = heartbeat ? result : boost::logic::tribool(true);
  }
  boost::logic::tribool file_side = false;
  if (to_files) {
    if (heartbeat) {
      file_side = toTribool(file_heartbeats_->push(event));
    } else {
      // The heartbeat file keeps heartbeats only; notices go to the ordinary files.
      file_events_->push(event);
      file_side = true;
    }
  }
  if (!taken(network_side) && !taken(file_side)) {
    return false;
  }
  if (heartbeat) {
    VEXLO_LOG(heartbeatLogger(), trace) << event->serialize();
  }
  std::lock_guard lock(message_mutex_);
  last_message_ = std::move(event);
  return true;
}

std::shared_ptr<HeartBeatEvent> AgentService::lastAgentMessage() {
  std::lock_guard lock(message_mutex_);
  return last_message_;
}

std::shared_ptr<Event> AgentService::lastHeartBeat() { return lastAgentMessage(); }

void AgentService::flushRepeatSummaries() {
  for (const auto& [text, level] : hook_.takeRepeatSummaries()) {
    queueAgentMessage(text, level);
  }
}

void AgentService::heartBeat(std::uint32_t minutes, bool stopping) {
  const std::uint32_t interval = minutes * 60;
  const std::time_t current = now();
  // A clock set back (a time server correcting one that ran ahead) counts the interval from
  // then: the monitoring that waits for heartbeats must not miss them for as long.
  if (last_heartbeat_ == 0 || current < last_heartbeat_) {
    last_heartbeat_ = current;
  }

  if (interval != heartbeat_interval_) {
    std::string text;
    if (heartbeat_interval_ == 0) {
      text = "Mark - Heartbeats have been enabled and will be sent every " +
             std::to_string(minutes) + " minutes(s)";
    } else if (interval != 0) {
      text = "Mark - Heartbeat interval changed and will now be sent every " +
             std::to_string(minutes) + " minute(s)";
    } else {
      text = "Heartbeats have been disabled";
    }
    queueAgentMessage(text, "HeartBeat");
    heartbeat_interval_ = interval;
    last_heartbeat_ = current;
  } else if (interval != 0) {
    if (last_heartbeat_ + static_cast<std::time_t>(interval) < current) {
      if (!stopping) {
        queueAgentMessage("Mark", "HeartBeat");
        last_heartbeat_ = current;
      }
      flushRepeatSummaries();
    } else if (stopping) {
      flushRepeatSummaries();
    }
  } else if (stopping || last_heartbeat_ + kHourSeconds <= current) {
    last_heartbeat_ = current;
  } else {
    // Nothing could carry the summaries while heartbeats are off.
    hook_.discardRepeatSummaries();
  }
}

// ---------------------------------------------------------------------------------------------
// Settings comparison

bool AgentService::internalReset(std::uint32_t seconds) {
  const std::time_t current = now();
  if (current < last_reset_check_) {
    last_reset_check_ = current;  // the clock went back: the next check is CheckTime from here
  }
  if (!(last_reset_check_ + static_cast<std::time_t>(seconds) < current)) {
    return false;
  }
  last_reset_check_ = current;
  if (!settingsChanged()) {
    settings_.refreshHostAddress();
    return false;
  }
  VEXLO_LOG(log::general(), info) << "Agent Internal Reset";
  saveConsoleChanges();
  // Then take the stored settings in, the change that caused the reset with them: the stop that
  // ends this pass saves the running settings again, and must not write old values over it.
  try {
    settings_.clearLocked();
    settings_.load(0);
  } catch (const std::exception& error) {
    VEXLO_LOG(log::general(), error) << "AgentService: Failed to load settings:" << error.what();
  }
  return true;
}

void AgentService::saveConsoleChanges() {
  // The running settings hold what the console changed and has not applied yet, the modules'
  // watches and directives too (the save writes them in first): stored now, they run in the next
  // pass as an Apply would run them. The other writer's change caused this reset, so it stays
  // where both changed one value.
  try {
    std::vector<UnsavedChange> unsaved;
    settings_.save(unsaved, Settings::SharedChange::kOtherWriterWins);
  } catch (const std::exception& error) {
    VEXLO_LOG(log::general(), error) << "AgentService: Failed to save settings:" << error.what();
  }
  const std::vector<UnsavedChange> left_out = settings_.unsavedSinceLoad();
  if (left_out.empty()) {
    return;
  }
  std::string named;
  for (const UnsavedChange& change : left_out) {
    named += (named.empty() ? "" : "; ") + unsavedChangeText(change);
  }
  VEXLO_LOG(log::general(), warning)
      << "Agent Internal Reset: " << left_out.size()
      << " change(s) made on this agent were not stored and the next run starts without them: "
      << escapeControlCharacters(named);
}

bool AgentService::settingsChanged() {
  try {
    // The program's configuration takes its own lock to copy itself.
    std::unique_ptr<Settings> stored = settings_.clone();
    // A store that could not be read is not a change: restarting on it would run on less.
    if (!stored->load(1)) {
      throw std::runtime_error("a settings source could not be read");
    }
    return !settings_.lockedEquals(*stored);
  } catch (const std::exception&) {
    VEXLO_LOG(log::general(), info)
        << "Settings load or comparison failed. Continue to run with existing settings";
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Engine open result

void AgentService::setEngineOpenResult(const EngineOpenResult& result) {
  std::lock_guard lock(engine_mutex_);
  engine_result_ = result;
}

void AgentService::subscribeCores() {
  EngineOpenResult result;
  {
    std::lock_guard lock(engine_mutex_);
    result = engine_result_;
  }
  std::string text;
  if (result.status == 2) {
    text = "Couldn't subscribe to core events {";
    const std::pair<const char*, std::uint32_t> codes[] = {
        {" Security:", result.security},
        {" System:", result.system},
        {" Application:", result.application},
    };
    for (const auto& [label, code] : codes) {
      if (code != 0) {
        text += label + std::to_string(code) + "(" + errorText(code) + ")";
      }
    }
    text += "}. Vexlo is not capturing any events.";
  } else if (result.status == 1) {
    text = "Objective init failed";
  }
  if (!text.empty()) {
    VEXLO_LOG(log::general(), fatal) << "FATAL ERROR: " << text;
    if (!site_) {
      VEXLO_LOG(log::general(), error) << "AgentService: _website is null";
    } else {
      site_->notifications().replace(text, NotificationArea::kError);
    }
  } else if (!site_) {
    VEXLO_LOG(log::general(), debug) << "AgentService: _website is null";
  } else {
    site_->notifications().removeLevel(NotificationArea::kError);
  }
}

// ---------------------------------------------------------------------------------------------
// Timed debug log

bool AgentService::startDebugLog(const std::filesystem::path& path, std::uint32_t minutes,
                                 std::string& error) {
  std::lock_guard thread_lock(debug_thread_mutex_);
  const auto refuse = [&] {
    error = "Cannot enable the debug log : " + path.string() +
            " : unable to open or write to file. Please try a different log path.";
    VEXLO_LOG(log::general(), error) << error;
    return false;
  };
  {
    std::lock_guard lock(debug_mutex_);
    if (debug_running_) {
      return refuse();
    }
  }
  // The previous log has stopped; its timer leaves without taking the lock again.
  if (debug_timer_.joinable()) {
    debug_timer_.join();
  }
  {
    std::lock_guard lock(debug_mutex_);
    if (!hook_.openDebugLog(path, "Vexlo debug log started")) {
      return refuse();
    }
    debug_running_ = true;
    debug_minutes_ = minutes;
    debug_start_ = now();
    debug_end_ = debug_start_ + static_cast<std::time_t>(minutes) * 60;
    setTraceFlag(true);
    log::setLevels("9");
  }
  debug_timer_ = std::thread([this] { debugLogTimer(); });
  VEXLO_LOG(log::general(), info) << "Debug log started at " << path.string() << " for " << minutes
                                  << " minutes";
  return true;
}

void AgentService::debugLogTimer() {
  std::unique_lock lock(debug_mutex_);
  // Checks once a second, so a clock moved by hand is noticed too; a stop wakes it at once. A
  // clock set back moves the end back with it: a capture of minutes must not log every detail
  // for the days the clock went back.
  std::time_t seen = debug_start_;
  while (debug_running_ && seen < debug_end_) {
    debug_stopped_.wait_for(lock, std::chrono::seconds(1));
    const std::time_t current = now();
    if (current < seen) {
      debug_start_ -= seen - current;
      debug_end_ -= seen - current;
    }
    seen = current;
  }
  lock.unlock();
  stopDebugLog();
}

void AgentService::stopDebugLog() {
  std::lock_guard lock(debug_mutex_);
  if (!debug_running_) {
    return;
  }
  setTraceFlag(false);
  log::setLevels(std::to_string(configNumber(settings_, config_key::kAgentLog, 0)));
  hook_.closeDebugLog("Vexlo debug log stopped");
  debug_running_ = false;
  debug_stopped_.notify_all();
}

bool AgentService::debugLogRemaining(std::int64_t& seconds) {
  std::lock_guard lock(debug_mutex_);
  if (!debug_running_) {
    seconds = 0;
    return false;
  }
  seconds = static_cast<std::int64_t>(debug_start_) + std::int64_t{debug_minutes_} * 60 - now();
  return true;
}

void AgentService::debugLogState(std::list<LogEntry>& messages, std::list<LogEntry>& errors) {
  std::uint32_t minutes = configNumber(settings_, config_key::kHeartBeat, 0);
  if (minutes == 0) {
    minutes = kDefaultRecentMinutes;
  }
  const std::int64_t current = now();
  hook_.debugLogState((current - std::int64_t{minutes} * 60) * kTicksPerSecond,
                      (current - kRecentErrorSeconds) * kTicksPerSecond, messages, errors);
}

void AgentService::debugLogState(std::vector<DebugLogMessage>& messages,
                                 std::vector<DebugLogMessage>& errors) {
  std::list<LogEntry> message_entries;
  std::list<LogEntry> error_entries;
  debugLogState(message_entries, error_entries);
  const auto copy = [](const std::list<LogEntry>& from, std::vector<DebugLogMessage>& to) {
    to.clear();
    for (const LogEntry& entry : from) {
      to.push_back({entry.message, entry.level, entry.timeText});
    }
  };
  copy(message_entries, messages);
  copy(error_entries, errors);
}

}  // namespace Vexlo
