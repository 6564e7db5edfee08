/*
 * Runs the agent's conversation with its manager on one thread, as a chain of HTTP exchanges whose
 * result handlers choose the next request. A pass asks an endpoint for its API version, connects
 * or reconnects to get a token, then pings; the ping's answer leads to registration, a
 * configuration request or an upgrade. The exchanges share one curl handle, so a handler must take
 * what it needs from the reply before it starts another request. Follow-up work is queued with a
 * delay in seconds, and failures mostly end in such a queued retry. Handlers return at once when
 * the thread is no longer running.
 */
#include "vexlo/remote/remote_handler.h"

#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "oslayer/common/hex.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/foundation/log.h"
#include "vexlo/remote/curl.h"
#include "vexlo/remote/detail/remote_handler_impl.h"
#include "vexlo/settings/settings.h"
#include "vexlo/settings/validators.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;

log::Logger& remoteLog() {
  static log::Logger logger = log::makeLogger("Remote");
  return logger;
}

constexpr std::string_view kAuthenticationText =
    "Authentication Expiry or wrong credentials, Authorization Required";
// Seconds, like the delays below: the pause before a failed connect, reconnect or ping is followed
// by its next attempt.
constexpr std::int64_t kRetryDelay = 30;
// A failed configuration request may mean the manager no longer knows this agent, so registration
// follows soon after.
constexpr std::int64_t kRegisterAfterConfigFailure = 24;
// A refused registration is repeated only after 2400 s, which is 40 minutes; a ping that finds no
// valid agent id can register sooner.
constexpr std::int64_t kRegisterRetry = 2400;
constexpr std::int64_t kConfigAfterRegister = 5;
constexpr std::int64_t kNoEndpointSleep = 300;
constexpr std::string_view kTokenMark = "<remote token>";

// The byte a "%HH" at `at` stands for (hexadecimal digits of either case); -1 when there is none.
int percentEncodedByte(std::string_view text, std::size_t at) {
  // Also covers a position at or past the end of the text. For "%2F" at 0 the last index read is
  // 2, below the size of 3.
  if (at + 2 >= text.size() || text[at] != '%') {
    return -1;
  }
  const int high = oslayer::hexDigitValue(text[at + 1]);
  const int low = oslayer::hexDigitValue(text[at + 2]);
  // `hexDigitValue` yields a negative number for a character that is no hex digit. "%2F" gives 2 *
  // 16 + 15 = 47, the code of '/'.
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The length of the text at `at` that spells `token`, each character written as itself or
// percent-encoded (as a proxy may quote a path); 0 when the text there is something else.
std::size_t spelledTokenLength(std::string_view text, std::size_t at, std::string_view token) {
  std::size_t position = at;
  for (const char expected : token) {
    if (position < text.size() && text[position] == expected) {
      // For the token "a/b" and the text "a%2Fb", 'a' advances to 1, "%2F" to 4 and 'b' to 5, so
      // the length is 5. The two spellings may be mixed freely within one token.
      ++position;
    } else if (percentEncodedByte(text, position) == static_cast<unsigned char>(expected)) {
      // The comparison uses unsigned char so that a byte from 0x80 up compares as 128 to 255; as a
      // negative char it would not match, or would match the -1 for "no encoding".
      position += 3;
    } else {
      return 0;
    }
  }
  return position - at;
}

// Continuation bytes have the bit pattern 10xxxxxx, 0x80 to 0xBF. In the two-byte character C3 A9,
// A9 & C0 is 80 and C3 & C0 is C0, so only the second counts.
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ptree jsonToTree(const std::string& body) {
  ptree tree;
  std::istringstream in(body);
  JSONFormatter().read(tree, in);
  return tree;
}

// Pretty-printed, so each key is followed by a colon and one space. A property tree holds text
// only, so numbers and booleans come out as quoted strings.
std::string treeToJson(const ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

// The body is searched too, because a server or proxy may deliver its authorization page under
// another status.
bool isUnauthorised(long status, const std::string& body) {
  return status == 401 || body.find("401 Authorization Required") != std::string::npos;
}

// --- Pure helpers

std::int64_t RemoteHandler::jitteredDelay(std::int64_t center, std::int64_t spread) {
  // The distribution requires its lower bound not to exceed the upper one, which a negative spread
  // would break. Both ends are included: a center of 30 with a spread of 10 gives 20 to 40.
  spread = std::max<std::int64_t>(spread, 0);
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<std::int64_t> distribution(center - spread, center + spread);
  return distribution(generator);
}

std::int64_t RemoteHandler::pollDelay(std::uint64_t interval) {
  // The clamp is done on the unsigned value, before the cast: a huge interval from the manager
  // would otherwise turn negative as a signed number.
  const auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
      interval, kShortestManagerDelay, static_cast<std::uint64_t>(kLongestPollInterval)));
  // Spreads the agents' polls by half the interval either way: 600 within the limits gives 300 to
  // 900. The result can exceed the longest interval by half, but the outer max keeps it from
  // falling below the shortest delay.
  return std::max(jitteredDelay(bounded, bounded / 2), kShortestManagerDelay);
}

// Applied to names that arrive from the manager, of configuration groups and of master
// configurations alike. The length is counted in bytes.
bool RemoteHandler::isValidConfigGroupName(std::string name) {
  if (name.empty()) {
    VEXLO_LOG(log::general(), error) << "isValidConfigGroupName: group name is empty";
    return false;
  }
  if (name.size() > 255) {
    VEXLO_LOG(log::general(), error)
        << "isValidConfigGroupName: group name cannot be more than 255 characters";
    return false;
  }
  // Explicit ranges instead of isalnum keep the answer independent of the locale. Every byte of a
  // multi-byte UTF-8 character fails.
  const bool permitted = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '-' || c == '.' || c == '_';
  });
  if (!permitted) {
    // The refused name may hold anything, including line breaks, so it is escaped before it
    // reaches the log.
    VEXLO_LOG(log::general(), error)
        << "isValidConfigGroupName: invalid config group name : " << escapeControlCharacters(name)
        << " : permitted characters are A-Z a-z 0-9 _ -";
    return false;
  }
  return true;
}

// Converts an "hours:minutes:seconds" text to whole seconds: "00:05:00" gives 300. Fractions of a
// second are dropped. Unusable text throws, and `PingResult` answers that with a reconnect.
std::int64_t RemoteHandler::nextPingDelay(const std::string& text) {
  if (text.empty()) {
    throw std::invalid_argument("empty duration");
  }
  const boost::posix_time::time_duration duration = boost::posix_time::duration_from_string(text);
  // Special values such as infinity have no meaningful count of seconds, so they must not reach
  // the conversion below.
  if (duration.is_special()) {
    throw std::invalid_argument("not a duration: " + text);
  }
  // A manager that names no pause (or a negative one) is still asked at most once a second.
  return std::max<std::int64_t>(duration.total_seconds(), kShortestManagerDelay);
}

// An empty text stands for a healthy state and gives the green ACTIVE. Other text is placed into
// the markup as it stands, so callers pass plain words such as "Pending...".
std::string RemoteHandler::statusHtml(const std::string& text) {
  if (text.empty()) {
    return "<p style=\"color:green;\">ACTIVE</p>";
  }
  return "<p style=\"color:red;\">" + text + "</p>";
}

std::string RemoteHandler::formatTime(std::time_t seconds) {
  std::tm local{};
  // The reentrant form writes to `local` instead of a buffer shared between threads. The result is
  // in the machine's own time zone.
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local);
  return std::string(text, length);
}

// Returns true or throws, never false: 0.0.0 is refused because `claimUnsynchronised` sends it to
// mean that no configuration is held. Within `onConfigResult` the exception ends the handling of
// the reply but not the polling.
bool RemoteHandler::isValidMasterConfigVersion(const std::string& text) {
  const Version version(text);
  if (version == Version(0, 0, 0, "")) {
    throw ValidationException("invalid version for MasterConfig");
  }
  return true;
}

std::string RemoteHandler::acknowledgementBody(const SettingErrors& errors) {
  boost::json::array list;
  for (const ValidationMessage& message : errors) {
    // Only the low byte of the code is sent: 0x0105 becomes 5.
    list.push_back(boost::json::object{{"settingErrorCode", message.code & 0xFF},
                                       {"settingErrorTime", message.time}});
  }
  // An empty error list gives {"settingErrors":[]}, which is how a successful load is
  // acknowledged.
  return boost::json::serialize(boost::json::object{{"settingErrors", std::move(list)}});
}

// Rewrites the version in the JSON text itself: `"masterConfigVersion": "3.1.4"` becomes
// `"masterConfigVersion": "0.0.0"`. The pattern needs exactly one space after the colon, as
// pretty-printed JSON has; text that does not match is returned unchanged.
std::string RemoteHandler::claimUnsynchronised(const std::string& identity) {
  static const boost::regex claimed(
      "\"masterConfigVersion\": \"(\\d+.)?(\\d+.)?(\\*|\\d+)\"");
  return boost::regex_replace(identity, claimed, "\"masterConfigVersion\": \"0.0.0\"");
}

// --- URL forms

namespace remote_url {

std::string base(const std::string& prefix, const std::string& path) { return prefix + path; }

// With token T, segment A and path "/ping" the result ends in "/api/v1/T/A/ping"; with an empty
// segment and "/reconnect" it ends in "/api/v1/T/reconnect". The path brings its own leading
// slash, the segment must not.
std::string token(const std::string& prefix, const std::string& remote_token,
                  const std::string& path, const std::string& segment) {
  return prefix + "/api/v1/" + remote_token + (segment.empty() ? "" : "/" + segment) + path;
}

// Ends in "/api/v1/T/A/" and the agents path, or in "/api/v1/T" when there is no agent token. The
// slash before the agents path is added here, so that path comes without one.
std::string agents(const std::string& prefix, const std::string& remote_token,
                   const std::string& agents_path, const std::string& agent_token) {
  return prefix + "/api/v1/" + remote_token +
         (agent_token.empty() ? "" : "/" + agent_token + "/" + agents_path);
}

std::string agent(const std::string& prefix, const std::string& remote_token,
                  const std::string& path, const std::string& agents_path,
                  const std::string& agent_token, const std::string& agent_id) {
  // The three middle parts are used together or not at all, so a missing one never leaves a double
  // slash or a shifted segment. With all present the URL ends in "/api/v1/T/A/agents/ID/config"
  // for an agents path of "agents"; otherwise in "/api/v1/T/config".
  const bool whole = !agent_token.empty() && !agents_path.empty() && !agent_id.empty();
  return prefix + "/api/v1/" + remote_token +
         (whole ? "/" + agent_token + "/" + agents_path + "/" + agent_id : "") + path;
}

}  // namespace remote_url

std::string RemoteHandler::makeBaseUrl(const std::string& path) const {
  return remote_url::base(impl_->prefix(), path);
}

std::string RemoteHandler::makeTokenUrl(const std::string& path, const std::string& segment) const {
  return remote_url::token(impl_->prefix(), impl_->remote_token, path, segment);
}

std::string RemoteHandler::makeAgentsUrl(const std::string& agents_path,
                                         const std::string& agent_token) const {
  return remote_url::agents(impl_->prefix(), impl_->remote_token, agents_path, agent_token);
}

std::string RemoteHandler::makeAgentUrl(const std::string& path, const std::string& agents_path,
                                        const std::string& agent_token,
                                        const std::string& agent_id) const {
  return remote_url::agent(impl_->prefix(), impl_->remote_token, path, agents_path, agent_token,
                           agent_id);
}

// Turns the validator's exception into a bool. Only ValidationException means "invalid"; anything
// else passes on to the caller.
bool RemoteHandler::isValidGuid(const std::string& text) const {
  GUIDValidator validator;
  validator.setText(text);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException& error) {
    VEXLO_LOG(remoteLog(), trace) << "Invalid uuid received: " << escapeControlCharacters(text)
                                  << ", exception: " << escapeControlCharacters(error.what());
    return false;
  }
}

// --- Construction and the thread body

RemoteHandler::RemoteHandler(RemoteClock& clock)
    : impl_(std::make_unique<Impl>(*this, clock)) {}

// The thread body works on `impl_`, so the thread has to be stopped here, before the members are
// destroyed.
RemoteHandler::~RemoteHandler() { stop(); }

void RemoteHandler::setTransferTimeouts(long total_ms, long connect_ms) {
  // Kept beside the curl option because `transportFailure` names this limit in its message.
  impl_->transfer_timeout_ms = total_ms;
  impl_->easy.setOption(CURLOPT_TIMEOUT_MS, total_ms);
  impl_->easy.setOption(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
}

void RemoteHandler::setMaxInstallerBytes(std::uint64_t bytes) {
  impl_->max_installer_bytes = bytes;
}

void RemoteHandler::queueRequest(RemoteRequestType type, std::function<void()> handler,
                                 std::int64_t delay) {
  impl_->queue(type, std::move(handler), delay);
}

void RemoteHandler::run() {
  Impl& impl = *impl_;
  VEXLO_LOG(remoteLog(), debug) << "Thread Started...";
  setMasterConfigStatus(statusHtml("Pending..."));
  // Read once, before the loop. Later passes use the token held in `impl`, which `takeToken`
  // replaces whenever the manager hands out a new one.
  impl.remote_token = getRemoteToken();
  VEXLO_LOG(remoteLog(), trace) << "Remote Token: "
                                << (impl.remote_token.empty()
                                        ? std::string("none")
                                        : "set (" + std::to_string(impl.remote_token.size()) +
                                              " characters)");
  VEXLO_LOG(remoteLog(), trace) << "Local Token: " << getAgentToken();
  // Declared outside the loop so that the certificate warning appears once per run of the thread,
  // not once per pass.
  bool warned = false;
  while (isRunning()) {
    // The list is filled afresh each pass, so that passes ended by a failure never grow it.
    impl.endpoints.clear();
    for (VAMServer& server : getManagerEndpoints()) {
      impl.endpoints.push_back(std::move(server));
    }
    if (!warned && !impl.endpoints.empty() && !isStrictCertificateCheck()) {
      warned = true;
      VEXLO_LOG(remoteLog(), warning)
          << "Certificate/DestinationCertPreferenceVAM is not STRICT: the agent manager's "
             "certificate is not verified";
    }
    // Only posts work, which stays queued until `io.run` below executes it.
    impl.startNextEndpoint();
    try {
      // A context that was stopped or ran out of work returns from `run` at once until it is
      // restarted. Without this, passes after the first would do nothing and the loop would spin.
      impl.io.restart();
      // Blocks for the whole pass. It returns when `sleepNoRemote` wakes and stops the context,
      // when `onStop` does so, or when no work is left.
      impl.io.run();
    } catch (const std::exception& error) {
      // An exception that escapes a handler comes out of `run`. Catching it here costs the current
      // pass, not the thread.
      VEXLO_LOG(log::general(), error) << "RemoteHandler: Input/output service failure: "
                                       << escapeControlCharacters(error.what());
    }
  }
  impl.cancelAll();
  VEXLO_LOG(remoteLog(), debug) << "Thread Stopped";
}

// io_context::stop may be called from another thread. It makes `run` return without waiting for
// timers, and the loop in `run` then sees that the thread is no longer to go on.
void RemoteHandler::onStop() {
  VEXLO_LOG(remoteLog(), debug) << "Shutdown request received";
  impl_->io.stop();
}

void RemoteHandler::Impl::perform(void (Impl::*handler)(const boost::system::error_code&),
                                  std::size_t reply_limit) {
  easy.setReplyLimit(reply_limit);
  // The handler runs before `slotFree`, while the shared handle still holds the reply it reads;
  // only then is the scheduler told that the slot is free.
  easy.perform([this, handler](const boost::system::error_code& code) {
    (this->*handler)(code);
    scheduler.slotFree();
  });
}

// Masks the token in text meant for the log, either a request URL or the identity document. An
// empty token returns early: the bare prefix would match and the mark would be inserted where
// nothing is secret.
std::string RemoteHandler::Impl::withoutToken(std::string text) const {
  if (remote_token.empty()) {
    return text;
  }
  // In a URL: the segment after the API prefix.
  const std::string in_url = "/api/v1/" + remote_token;
  if (const auto at = text.find(in_url); at != std::string::npos) {
    // Replaces the token part only, leaving the prefix readable. The position works out as `at`
    // plus the 8 characters of "/api/v1/".
    text.replace(at + in_url.size() - remote_token.size(), remote_token.size(), kTokenMark);
  }
  // In the identity document: the JSON string after its "VAMToken" key, however it is escaped.
  constexpr std::string_view kKey = "\"VAMToken\"";
  const auto key = text.find(kKey);
  const auto open = key == std::string::npos ? key : text.find('"', key + kKey.size());
  if (open != std::string::npos) {
    auto close = open + 1;
    while (close < text.size() && text[close] != '"') {
      // A backslash takes the next character with it, so an escaped quote inside the string does
      // not end the masking early.
      close += text[close] == '\\' ? 2 : 1;
    }
    // The step of two can run past the end when the text breaks off after a backslash, and a
    // string may lack its closing quote; the minimum keeps the length within the text.
    text.replace(open + 1, std::min(close, text.size()) - open - 1, kTokenMark);
  }
  return text;
}

// Shortens a reply for the log, masking the token wherever it occurs, since a server may echo the
// request URL in an error page. Control characters are escaped last, so the token search sees the
// bytes as received.
std::string RemoteHandler::Impl::loggedBody(const std::string& body) const {
  std::string shown;
  std::size_t at = 0;
  // A character cut in two at the limit is completed; a text of continuation bytes alone is not
  // followed further than a character could be long.
  while (at < body.size() &&
         (at < kLoggedBodyBytes || (at < kLoggedBodyBytes + 3 && isUtf8Continuation(body[at])))) {
    // A token that starts in the part shown is masked whole, even where it runs past the limit.
    const std::size_t token_length =
        remote_token.empty() ? 0 : spelledTokenLength(body, at, remote_token);
    if (token_length > 0) {
      shown += kTokenMark;
      at += token_length;
    } else {
      shown += body[at];
      ++at;
    }
  }
  std::string text = escapeControlCharacters(shown);
  if (at < body.size()) {
    text += "... (" + std::to_string(body.size()) + " bytes in all)";
  }
  return text;
}

std::string RemoteHandler::Impl::transportFailure(std::string_view line,
                                                 const boost::system::error_code& code) const {
  // A manager that was reached but answered past a limit was not a failure to connect: the line
  // names the exchange (the line's first word or words) and the limit instead.
  const std::string_view exchange = line.substr(0, line.find(':'));
  if (code == Curl::makeErrorCode(CURLE_FILESIZE_EXCEEDED)) {
    return std::string(exchange) + ": The agent manager's reply was larger than the " +
           std::to_string(easy.replyLimit()) + " bytes accepted for it; the transfer was aborted";
  }
  // libcurl reports zero here until the TLS handshake is complete. A timeout with a positive value
  // therefore happened after the manager was reached; with zero it falls through to the "failed to
  // connect" line.
  curl_off_t connected_us = 0;
  if (code == Curl::makeErrorCode(CURLE_OPERATION_TIMEDOUT) &&
      easy.getInfo(CURLINFO_APPCONNECT_TIME_T, &connected_us) == CURLE_OK && connected_us > 0) {
    std::ostringstream text;
    text << exchange << ": The agent manager did not complete its reply within the "
         << static_cast<double>(transfer_timeout_ms) / 1000.0
         << " s time limit of an exchange; the transfer was aborted";
    return text.str();
  }
  return std::string(line) + code.message();
}

void RemoteHandler::Impl::cancelAll() {
  // Waiting requests are dropped first, then the transfer under way, then the endpoints not yet
  // tried.
  scheduler.cancelAll();
  easy.cancel();
  multi.cancelAll();
  endpoints.clear();
}

// Moves on to the next configured endpoint, and sleeps once the list is used up. It is called at
// the start of a pass and when a version request fails; a failed connect instead asks the same
// endpoint for its version again.
void RemoteHandler::Impl::startNextEndpoint() {
  if (!running()) {
    return;
  }
  if (endpoints.empty()) {
    sleepNoRemote();
    return;
  }
  endpoint = endpoints.front();
  endpoints.pop_front();
  // Posted, not called, so that a failing handler returns and frees its slot before the next
  // version request starts.
  boost::asio::post(io, [this] { requestApiVersion(); });
}

void RemoteHandler::Impl::sleepNoRemote() {
  VEXLO_LOG(remoteLog(), debug) << "No Remote Set/Available, sleeping";
  queue(
      RemoteRequestType::Sleep,
      [this] {
        VEXLO_LOG(remoteLog(), debug) << "Thread woke up";
        // Requests still waiting (a registration retry, a configuration poll) would keep the loop
        // from running out of work: the pass ends here, so that the next one reads the endpoints
        // again and starts over with the version request.
        io.stop();
      },
      kNoEndpointSleep);
}

// --- Common course of the first four handlers

bool RemoteHandler::Impl::readSuccess(const boost::system::error_code& code,
                                      const HandlerLines& lines, ptree& reply) {
  // The checks run from the outside in: transport error, HTTP status, JSON syntax, then the
  // "status" field. True means all passed and `reply` is filled; after false, `reply` may hold a
  // parsed refusal and should not be used.
  VEXLO_LOG(remoteLog(), trace) << lines.received;
  if (code) {
    VEXLO_LOG(remoteLog(), error) << transportFailure(lines.transport, code);
    return false;
  }
  const long status = easy.responseCode();
  const std::string& body = easy.responseBody();
  if (status != 200) {
    if (isUnauthorised(status, body)) {
      VEXLO_LOG(remoteLog(), debug) << lines.http << status << " : " << kAuthenticationText;
    } else {
      VEXLO_LOG(remoteLog(), error) << lines.http << status << ":" << loggedBody(body);
    }
    return false;
  }
  try {
    reply = jsonToTree(body);
    if (reply.get<std::string>("status") != "success") {
      // The severity comes from the caller: a refused connect or ping is an error, while a refused
      // reconnect is only a trace because a plain connect follows.
      BOOST_LOG_SEV(remoteLog(), lines.not_success_level) << lines.not_success;
      return false;
    }
  } catch (const std::exception& error) {
    VEXLO_LOG(remoteLog(), error) << lines.read_error << escapeControlCharacters(error.what());
    return false;
  }
  return true;
}

// --- API version

void RemoteHandler::Impl::requestApiVersion() {
  const std::string url = owner.makeBaseUrl("/api/version");
  easy.reset();
  setBasicAuth();
  easy.setOption(CURLOPT_URL, url.c_str());
  easy.setCertificateCheck([this](X509_STORE_CTX* store) { return verifyServerCertificate(store); });
  perform(&Impl::handleAPIResult);
  VEXLO_LOG(remoteLog(), debug) << "API: Finding out Remote APIVersion: " << url;
}

void RemoteHandler::Impl::handleAPIResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  // A named local, so that the pointer handed to `lines` stays valid as long as `lines` is used.
  const std::string transport = "API: Failed to connect to VAM: " + endpoint.network.host + ":" +
                                std::to_string(endpoint.network.port) + " : ";
  const HandlerLines lines{"handleAPIResult: response received",
                           transport.c_str(),
                           log::trace,
                           "API: Failed reading API packet from VAM",
                           "API: Failed https request from VAM, got:",
                           "API: Failed reading response from VAM: "};
  ptree reply;
  if (!readSuccess(code, lines, reply)) {
    // The only handler that gives up on the endpoint itself; later exchanges retry against the one
    // that answered here.
    startNextEndpoint();
    return;
  }
  std::uint64_t major = 0;
  try {
    major = reply.get<std::uint64_t>("data.version");
  } catch (const std::exception& error) {
    VEXLO_LOG(remoteLog(), error) << lines.read_error << escapeControlCharacters(error.what());
    startNextEndpoint();
    return;
  }
  // The manager reports a single number, so 2 becomes version 2.0.0. It is kept for
  // `applyConfiguration`.
  api_version = Version(major, 0, 0, "");
  VEXLO_LOG(remoteLog(), trace) << "VAM API Version is: " << api_version.toString();
  // A token from an earlier session is offered for renewal first. If the manager refuses it,
  // `ReConnect` falls back to a plain connect.
  if (!remote_token.empty()) {
    requestReconnect();
  } else {
    requestConnect();
  }
}

// --- Connect and reconnect

void RemoteHandler::Impl::requestConnect() {
  sendConfiguration("Connect: ", owner.makeBaseUrl("/api/v1/connect"), &Impl::ConnectResult);
}

void RemoteHandler::Impl::ConnectResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  const HandlerLines lines{"ConnectResult: response received",
                           "Connect: Failed to connect to remote server: ",
                           log::error,
                           "Connect: Failed request to remote server",
                           "Connect: Failed https request from remote server, got:",
                           "Connect: Failed reading response from remote server: "};
  if (!takeToken(code, lines, nullptr)) {
    // Starts again from the version request, so an endpoint that has gone away is noticed there
    // and the next one gets its turn.
    queue(RemoteRequestType::ApiVersion, [this] { requestApiVersion(); }, kRetryDelay);
  }
}

void RemoteHandler::Impl::requestReconnect() {
  sendConfiguration("Reconnect: ", owner.makeTokenUrl("/reconnect", ""), &Impl::ReConnect);
}

void RemoteHandler::Impl::ReConnect(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  const HandlerLines lines{
      "ReconnectResult: received response",
      "ReConnect: Failed to connect to VAM: ",
      log::trace,
      "ReConnect: Failed reconnecting to remote server, trying straight connect",
      "ReConnect: Failed https request from remote server, got:",
      "ReConnect: Failed reading response from remote server: "};
  if (!takeToken(code, lines, "ReconnectResult: received success response")) {
    // Falls back to a connect without the token. Should that fail as well, `ConnectResult` goes
    // back one step further, to the version request.
    queue(RemoteRequestType::Connect, [this] { requestConnect(); }, kRetryDelay);
  }
}

// Shared by connect and reconnect, which differ only in URL and handler. The agent's identity
// travels as a JSON body on a GET request.
void RemoteHandler::Impl::sendConfiguration(const char* name, const std::string& url,
                                            void (Impl::*handler)(const boost::system::error_code&)) {
  const std::string body = owner.getConfigurationJson();
  VEXLO_LOG(remoteLog(), debug) << name << withoutToken(url)
                                << escapeControlCharacters(withoutToken(body));
  easy.clear();
  setBasicAuth();
  easy.setJsonRequest(body, "GET");
  easy.setOption(CURLOPT_URL, url.c_str());
  perform(handler);
}

// Common end of connect and reconnect. On success it stores the token and sends the first ping
// itself; on false nothing was stored and the caller must queue the retry that suits it.
bool RemoteHandler::Impl::takeToken(const boost::system::error_code& code,
                                    const HandlerLines& lines, const char* success_line) {
  ptree reply;
  if (!readSuccess(code, lines, reply)) {
    return false;
  }
  if (success_line != nullptr) {
    VEXLO_LOG(remoteLog(), trace) << success_line;
  }
  std::string token;
  try {
    token = reply.get<std::string>("data.token");
  } catch (const std::exception& error) {
    VEXLO_LOG(remoteLog(), error) << lines.read_error << escapeControlCharacters(error.what());
    return false;
  }
  // Set before `requestPing`, whose URL is built from this member.
  remote_token = token;
  owner.setRemoteToken(remote_token);
  requestPing();
  return true;
}

// --- Ping

void RemoteHandler::Impl::requestPing() {
  const std::string url = owner.makeTokenUrl("/ping", owner.getAgentToken());
  VEXLO_LOG(remoteLog(), debug) << "Ping: " << withoutToken(url);
  easy.reset();
  setBasicAuth();
  easy.setOption(CURLOPT_URL, url.c_str());
  perform(&Impl::PingResult);
}

void RemoteHandler::Impl::PingResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  const HandlerLines lines{"PingResult: response received",
                           "Ping: Failed to connect to remote server: ",
                           log::error,
                           "Ping: Failed request to remote server",
                           "Ping: Failed https request from remote server, got:",
                           "Ping: Failed reading response from remote server"};
  // Every failure below ends here: the session is renewed after a pause instead of the ping being
  // repeated.
  const auto reconnect = [this] {
    queue(RemoteRequestType::Reconnect, [this] { requestReconnect(); }, kRetryDelay);
  };
  ptree reply;
  if (!readSuccess(code, lines, reply)) {
    reconnect();
    return;
  }
  std::string action;
  std::string next;
  try {
    action = reply.get<std::string>("data.actionRequired");
    next = reply.get<std::string>("data.nextPing");
  } catch (const std::exception& error) {
    VEXLO_LOG(remoteLog(), error) << lines.read_error << escapeControlCharacters(error.what());
    reconnect();
    return;
  }
  std::int64_t delay = 0;
  try {
    // Evaluated before the action, so a reply with an unusable "nextPing" leads to a reconnect
    // even when it asks for an upgrade.
    delay = nextPingDelay(next);
  } catch (const std::exception& error) {
    VEXLO_LOG(remoteLog(), error) << "Ping: Failed understanding response from remote server"
                                  << escapeControlCharacters(error.what());
    reconnect();
    return;
  }
  VEXLO_LOG(remoteLog(), trace) << "Ping: Next Check in:" << delay << " seconds";
  VEXLO_LOG(remoteLog(), trace) << "Ping: Action:" << escapeControlCharacters(action);
  if (action == "none") {
    // A missing or malformed agent id means this agent has not registered yet, and a configuration
    // URL cannot be built without one.
    if (owner.isValidGuid(owner.getAgentId())) {
      VEXLO_LOG(remoteLog(), trace) << "PingResult: valid agent id, requesting configs";
      RequestConfig();
    } else {
      VEXLO_LOG(remoteLog(), trace) << "PingResult: invalid agent id, requesting register";
      RequestRegister();
    }
    VEXLO_LOG(remoteLog(), trace) << "PingResult: requesting ping again";
    // The ping cycle continues beside the configuration or registration request just started.
    queue(RemoteRequestType::Ping, [this] { requestPing(); }, delay);
  } else if (action == "upgrade") {
    VEXLO_LOG(remoteLog(), trace) << "PingResult: requesting upgrade";
    std::string version;
    try {
      version = reply.get<std::string>("data.version");
    } catch (const std::exception& error) {
      VEXLO_LOG(remoteLog(), error) << lines.read_error << escapeControlCharacters(error.what());
      reconnect();
      return;
    }
    // Hands over to the upgrade; this branch queues no further ping.
    owner.startUpgrade(version);
  } else {
    VEXLO_LOG(remoteLog(), error) << "Ping: Unknown Action requested: "
                                  << escapeControlCharacters(action);
    reconnect();
  }
}

// --- Registration

void RemoteHandler::Impl::RequestRegister() {
  // Registration posts the identity to the collection of agents, so the URL carries no agent id:
  // the manager assigns that in its reply.
  const std::string url = owner.makeAgentsUrl(owner.getAgentsPath(), owner.getAgentToken());
  VEXLO_LOG(remoteLog(), debug) << "RequestRegister: " << withoutToken(url);
  const std::string body = owner.getConfigurationJson();
  easy.reset();
  easy.setJsonRequest(body, "POST");
  easy.addHeader("Content-Type", "application/json");
  easy.setOption(CURLOPT_URL, url.c_str());
  perform(&Impl::onRegisterResult);
}

void RemoteHandler::Impl::onRegisterResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  VEXLO_LOG(remoteLog(), debug) << "Register: response received";
  const std::string failed = "Register: Failed https request from remote server, got: ";
  bool success = false;
  if (code) {
    VEXLO_LOG(remoteLog(), error)
        << transportFailure("Register: Failed to connect to remote server: ", code);
  } else {
    const long status = easy.responseCode();
    const std::string body = easy.responseBody();
    // Only 201 counts as registered; a 200 is handled as a failure like other statuses.
    if (status == 201) {
      VEXLO_LOG(remoteLog(), info) << "Register: Received response : " << loggedBody(body);
      try {
        const ptree reply = jsonToTree(body);
        const auto agent_id = reply.get<std::string>("agentID");
        const auto group_id = reply.get<std::string>("configGroupID");
        const auto group_name = reply.get<std::string>("configGroupName");
        const auto master_id = reply.get<std::string>("masterConfigID");
        // All four values are checked before any is stored, so a partly valid reply leaves the
        // previous identity untouched.
        if (owner.isValidGuid(agent_id) && owner.isValidGuid(group_id) &&
            isValidConfigGroupName(group_name) && owner.isValidGuid(master_id)) {
          owner.setAgentId(agent_id);
          owner.setConfigGroupId(group_id);
          owner.setConfigGroupName(group_name);
          owner.setMasterConfigId(master_id);
          owner.saveSettings();
          VEXLO_LOG(remoteLog(), info)
              << "Register: Successfully registered the local client with the Server";
          success = true;
        } else {
          VEXLO_LOG(remoteLog(), error)
              << "Register: Received invalid response, will retry to register : "
              << loggedBody(body);
        }
      } catch (const std::exception& error) {
        VEXLO_LOG(remoteLog(), error) << "Register: Failed reading response from remote server: "
                                      << escapeControlCharacters(error.what());
      }
    } else if (status == 400) {
      VEXLO_LOG(remoteLog(), error) << failed << "400 : Bad Request";
    } else if (status == 401) {
      VEXLO_LOG(remoteLog(), error) << failed << "401 : " << kAuthenticationText;
    } else if (status == 406) {
      VEXLO_LOG(remoteLog(), error) << failed << "406 : Not acceptable";
    } else if (status == 409) {
      VEXLO_LOG(remoteLog(), warning)
          << failed << "409 : Service Unavailable : remote config is disabled in VAM";
    } else if (isUnauthorised(status, body)) {
      VEXLO_LOG(remoteLog(), error) << failed << status << " : " << kAuthenticationText;
    } else {
      VEXLO_LOG(remoteLog(), error) << failed << status << " : " << loggedBody(body);
    }
  }
  if (success) {
    VEXLO_LOG(remoteLog(), info) << "Register: done, requesting configs";
    // The new agent id is needed for the configuration URL, so the first request for settings
    // waits until registration has succeeded.
    queue(RemoteRequestType::Config, [this] { RequestConfig(); }, kConfigAfterRegister);
  } else {
    VEXLO_LOG(remoteLog(), info) << "Register: failed, retrying";
    queue(RemoteRequestType::Register, [this] { RequestRegister(); }, kRegisterRetry);
  }
}

// --- Configuration

void RemoteHandler::Impl::RequestConfig() {
  const std::string url = owner.makeAgentUrl("/config", owner.getAgentsPath(),
                                             owner.getAgentToken(), owner.getAgentId());
  VEXLO_LOG(remoteLog(), debug) << "RequestConfig: " << withoutToken(url);
  std::string body = owner.getConfigurationJson();
  if (!synchronised) {
    // Until the manager has seen this agent in step, it is asked for its configuration whatever
    // version is stored.
    body = claimUnsynchronised(body);
  }
  easy.reset();
  easy.setJsonRequest(body, "GET");
  easy.addHeader("Content-Type", "application/json");
  easy.setOption(CURLOPT_URL, url.c_str());
  // Recorded when the request is made, so it tells of the last attempt, whatever its outcome.
  owner.setLastMasterConfigCheckTime(formatTime(std::chrono::system_clock::to_time_t(clock.now())));
  perform(&Impl::onConfigResult);
}

void RemoteHandler::Impl::onConfigResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  // Reset first, so that a failed exchange leaves the default interval and not the one from an
  // earlier reply.
  next_call_after = kDefaultInterval;
  std::uint64_t interval = next_call_after;
  bool poll_again = false;
  const std::string failed = "Get config: Failed https request from remote server, got: ";
  // After a transport error there is no reply to this request, so neither the status nor the body
  // is taken from the handle.
  const long status = code ? 0 : easy.responseCode();
  const std::string body = code ? std::string() : easy.responseBody();
  if (code) {
    VEXLO_LOG(remoteLog(), error)
        << transportFailure("Get config: Failed to connect to remote server: ", code);
  } else if (status == 404) {
    VEXLO_LOG(remoteLog(), error) << "Get config: Client not registered, got: 404 : Not found";
  } else if (status == 406) {
    VEXLO_LOG(remoteLog(), error) << failed << "406 : Not Acceptable";
  } else if (status == 409) {
    VEXLO_LOG(remoteLog(), warning)
        << failed << "409 : Service Unavailable : remote config is disabled in VAM";
  } else if (status == 401) {
    VEXLO_LOG(remoteLog(), error) << failed << "401 : " << kAuthenticationText;
  } else if (status != 200) {
    if (isUnauthorised(status, body)) {
      VEXLO_LOG(remoteLog(), error) << failed << status << " : " << kAuthenticationText;
    } else {
      VEXLO_LOG(remoteLog(), error) << failed << status << " : " << loggedBody(body);
    }
  } else {
    try {
      const ptree reply = jsonToTree(body);
      const bool changed = reply.get<bool>("hasConfigChanged");
      const ptree& group = reply.get_child("configGroup");
      const auto group_id = group.get<std::string>("ID");
      const auto group_name = group.get<std::string>("Name");
      interval = reply.get<std::uint64_t>("NextCallAfter");
      // Set once the fields common to all replies have been read. An exception before this point
      // leads to registration; one after it still leads to the next poll at the manager's
      // interval.
      poll_again = true;
      if (boost::iequals(group_id, kUnmanagedGroupId)) {
        // An agent that is not managed has nothing to fetch, so it counts as in step and stops
        // claiming version 0.0.0.
        synchronised = true;
        VEXLO_LOG(remoteLog(), trace) << "Agent is un-managed agent now";
        owner.setConfigGroupId(group_id);
        owner.setConfigGroupName(group_name);
      } else if (!changed) {
        // In the unsynced group, "not changed" does not prove that the agent is in step. The flag
        // stays as it is, and while false the next request claims version 0.0.0 again.
        if (!boost::iequals(group_id, kUnsyncedGroupId)) {
          synchronised = true;
          VEXLO_LOG(remoteLog(), trace)
              << "Get config: Master config has not changed for config group";
        }
      } else {
        const ptree& master = reply.get_child("masterConfig");
        const auto master_id = master.get<std::string>("ID");
        const auto text = reply.get<std::string>("Configuration");
        // The settings arrive as JSON text inside a JSON string, so they are parsed a second time.
        // The inner document has a "Configuration" object of its own, read below.
        const ptree document = jsonToTree(text);
        owner.setConfigGroupId(group_id);
        owner.setConfigGroupName(group_name);
        owner.setMasterConfigId(master_id);
        const ptree& settings = document.get_child("Configuration");
        // The settings may carry keys: the record shows them masked.
        VEXLO_LOG(remoteLog(), trace) << "Get config: Received JSON configurations : "
                                      << escapeControlCharacters(Settings::treeToString(settings));
        const auto master_name = master.get<std::string>("Name");
        const auto master_version = master.get<std::string>("Version");
        if (!owner.isValidGuid(master_id) || !isValidConfigGroupName(master_name) ||
            !isValidMasterConfigVersion(master_version)) {
          VEXLO_LOG(remoteLog(), error) << "Get config: received invalid response, retrying";
        } else {
          // No value means the settings were applied; a list holds the errors to report back.
          const std::optional<SettingErrors> result =
              owner.applyConfiguration(settings, api_version);
          if (result) {
            // The flag is not raised here, so an agent that was never in step keeps asking for the
            // full configuration.
            SettingAcknowledge(*result);
            VEXLO_LOG(remoteLog(), error) << "Get config: failed to load the remote settings";
          } else {
            // What was applied is recorded and saved before the acknowledgement goes out; the
            // run restarts once the manager has answered it.
            synchronised = true;
            owner.setMasterConfigId(master_id);
            owner.setMasterConfigName(master_name);
            owner.setMasterConfigVersion(master_version);
            VEXLO_LOG(remoteLog(), info) << "Get config: Successfully loaded central config.";
            owner.setLastMasterConfigApplyTime(
                formatTime(std::chrono::system_clock::to_time_t(clock.now())));
            owner.setMasterConfigStatus(statusHtml(""));
            owner.saveSettings();
            // Raised before the acknowledgement is sent, because `onAcknowledgeResult` reads it.
            restart_after_acknowledge = true;
            SettingAcknowledge({});
          }
        }
      }
    } catch (const std::exception& error) {
      VEXLO_LOG(remoteLog(), error) << "Get config: Invalid remote configuration received: "
                                    << escapeControlCharacters(error.what());
    }
  }
  if (poll_again) {
    next_call_after = interval;
    // The displayed state follows `synchronised`: ACTIVE once in step, otherwise a red
    // "Retrying....".
    owner.setMasterConfigStatus(statusHtml(synchronised ? "" : "Retrying...."));
    const std::int64_t delay = pollDelay(interval);
    VEXLO_LOG(remoteLog(), trace) << "Next RequestConfig retry in " << delay << " seconds";
    queue(RemoteRequestType::Config, [this] { RequestConfig(); }, delay);
  } else {
    VEXLO_LOG(remoteLog(), trace) << "Get config: agent is not registered, registering";
    // Reached when the request failed or its reply lacked the common fields. Registering again
    // covers the case that the manager has forgotten this agent.
    queue(RemoteRequestType::Register, [this] { RequestRegister(); }, kRegisterAfterConfigFailure);
  }
}

// Reports the outcome of loading a configuration; an empty list means success. The answer decides
// only what is logged.
void RemoteHandler::Impl::SettingAcknowledge(const SettingErrors& errors) {
  const std::string url = owner.makeAgentUrl("/config/acknowledge", owner.getAgentsPath(),
                                             owner.getAgentToken(), owner.getAgentId());
  VEXLO_LOG(remoteLog(), debug) << "SettingAcknowledge: " << withoutToken(url);
  easy.reset();
  easy.setJsonRequest(acknowledgementBody(errors), "POST");
  easy.addHeader("Content-Type", "application/json");
  easy.setOption(CURLOPT_URL, url.c_str());
  perform(&Impl::onAcknowledgeResult);
}

void RemoteHandler::Impl::onAcknowledgeResult(const boost::system::error_code& code) {
  // Taken and cleared in one step, ahead of the early return, so that one applied configuration
  // causes at most one restart.
  const bool restart = std::exchange(restart_after_acknowledge, false);
  if (!running()) {
    VEXLO_LOG(remoteLog(), trace) << "system shutting down";
    return;
  }
  if (code) {
    VEXLO_LOG(remoteLog(), error) << "system error";
  } else if (easy.responseCode() == 200) {
    VEXLO_LOG(remoteLog(), info) << "success";
  } else {
    VEXLO_LOG(remoteLog(), error) << "API response error code";
  }
  // Happens whether or not the manager accepted the acknowledgement: the settings are already
  // saved, and the restart must not depend on the network.
  if (restart) {
    owner.restartAfterApply();
  }
}

}  // namespace Vexlo
