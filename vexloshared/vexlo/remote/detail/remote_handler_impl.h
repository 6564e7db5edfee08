// vexlo/remote/detail/remote_handler_impl.h
//
// The inside of RemoteHandler, shared by the files that implement its exchanges
// (remote_handler.cpp: version, connect, ping, registration, configuration; upgrade.cpp: the
// upgrade). Only those files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/remote/chunk_file.h"
#include "vexlo/remote/curl.h"
#include "vexlo/remote/release.h"
#include "vexlo/remote/remote_handler.h"
#include "vexlo/remote/store.h"

namespace Vexlo {

// A reply body read into a tree; throws the tree's parse error.
boost::property_tree::ptree jsonToTree(const std::string& body);
// A request body: indented JSON, every value a quoted string, members in insertion order.
std::string treeToJson(const boost::property_tree::ptree& tree);
// A refusal of the credentials, by status or by the text a proxy answers with.
bool isUnauthorised(long status, const std::string& body);

// The largest reply body the client takes from the manager, by kind: every reply but a chunk is a
// small JSON document or a configuration; a chunk reply carries its chunk in Base64 in a small
// JSON frame. A reply past its limit is refused, so a manager (or anyone on the path while the
// certificate is not checked) cannot make the agent hold more than that.
inline constexpr std::size_t kMaxReplyBytes = Curl::Easy::kDefaultReplyLimit;
inline constexpr std::size_t kChunkReplyFrame = 64 * 1024;
constexpr std::size_t chunkReplyLimit(std::uint32_t chunk_size) {
  // Twice the Base64 text: a JSON writer may escape every "/" of it as "\/".
  return 2 * (4 * ((std::size_t{chunk_size} + 2) / 3)) + kChunkReplyFrame;
}

// The lines one result handler of the version, connect, reconnect and ping exchanges logs.
struct HandlerLines {
  const char* received;
  const char* transport;
  log::severity_level not_success_level;
  const char* not_success;
  const char* http;
  const char* read_error;
};

struct RemoteHandler::Impl {
  static constexpr std::uint64_t kDefaultInterval = 3600;
  static constexpr std::string_view kUserName = "Qorth";

  Impl(RemoteHandler& owner, RemoteClock& clock)
      : owner(owner),
        clock(clock),
        scheduler(
            io, clock, [&owner] { return owner.isRunning(); }, [this] { return easy.running(); }),
        multi(io),
        easy(multi) {
    easy.setOption(CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    easy.setOption(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  }

  bool running() const { return owner.isRunning(); }
  void queue(RemoteRequestType type, std::function<void()> handler, std::int64_t delay) {
    scheduler.queue(type, std::move(handler), delay);
  }
  // Every transfer goes through here, so that a request held while it ran starts once its result
  // was handled. A reply past `reply_limit` bytes is refused: the handler sees the transfer failed
  // (transportFailure names the limit).
  void perform(void (Impl::*handler)(const boost::system::error_code&),
               std::size_t reply_limit = kMaxReplyBytes);
  std::string prefix() const {
    return "https://" + endpoint.network.host + ":" + std::to_string(endpoint.network.port);
  }
  void setBasicAuth() {
    easy.setOption(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    const std::string credentials = std::string(kUserName) + ":" + endpoint.authKey;
    easy.setOption(CURLOPT_USERPWD, credentials.c_str());
  }
  bool verifyServerCertificate(X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get0_cert(store) == nullptr) {
      return false;
    }
    if (!owner.isStrictCertificateCheck()) {
      return true;
    }
    return owner.verifyChain(store, endpoint.network.host);
  }

  // The line a handler logs for a failed transfer: `line` (its fixed text for a failure to connect)
  // and the error's text; or, for a manager that was reached but whose reply passed the size limit
  // or the time limit, the exchange `line` names and that limit.
  std::string transportFailure(std::string_view line, const boost::system::error_code& code) const;
  // A URL or identity document as the log shows it: the remote token, which the manager issued
  // and takes in every URL as this agent's credential, is replaced by a mark.
  std::string withoutToken(std::string text) const;
  // A manager's reply body as a log line quotes it: the remote token masked wherever it stands
  // (an error page may name the requested path, its characters percent-encoded or not), no more
  // than the first kLoggedBodyBytes shown, followed by the body's full size, control characters
  // escaped. Every error the client logs also goes out as an agent message and stays in the
  // console's recent list, so a reply of megabytes must not be repeated whole.
  static constexpr std::size_t kLoggedBodyBytes = 1024;
  std::string loggedBody(const std::string& body) const;

  // --- Pass and endpoints.
  void startNextEndpoint();
  void sleepNoRemote();
  void cancelAll();

  // --- Exchanges.
  void requestApiVersion();
  void handleAPIResult(const boost::system::error_code& code);
  void requestConnect();
  void ConnectResult(const boost::system::error_code& code);
  void requestReconnect();
  void ReConnect(const boost::system::error_code& code);
  void requestPing();
  void PingResult(const boost::system::error_code& code);
  void RequestRegister();
  void onRegisterResult(const boost::system::error_code& code);
  void RequestConfig();
  void onConfigResult(const boost::system::error_code& code);
  void SettingAcknowledge(const SettingErrors& errors);
  void onAcknowledgeResult(const boost::system::error_code& code);

  // --- Upgrade (upgrade.cpp).
  void startUpgrade(const std::string& version);
  void requestRelease(const std::string& version);
  void onReleaseResult(const boost::system::error_code& code);
  // Whether the update provider answered the exchange just ended with 200; otherwise logs the
  // failure with the exchange's own texts.
  bool updateProviderAnswered(const boost::system::error_code& code, const char* connect_failed,
                              const char* request_failed);
  void requestMetaFile();
  void MetaFile(const boost::system::error_code& code);
  // Steps after the metadata check: the download folder made without following planted links,
  // the file, the first chunk.
  void storeMetaFile(const std::string& content);
  // Removes from the upgrade folder what earlier upgrades left there: for each signed metadata
  // file other than `current_meta`, the installer it names, its partial file and the metadata.
  // Files no signed metadata names stay; failures are logged.
  void removeEarlierReleases(const std::filesystem::path& current_meta);
  void requestChunk();
  void onChunkResult(const boost::system::error_code& code);
  // The complete download: move, manifest check, installer start.
  void finishDownload();
  // Removes what a refused download left: the partial file and the file under the installer's
  // name. Failures are logged; nothing of the download is run either way.
  void discardDownload();
  // Closes and removes the partial file, so that the next chunk request starts a new download.
  void dropPartialFile();
  // Removes `name` from the upgrade folder when it is there; failures are logged.
  void removeDownloadFile(const std::string& name);
  void startVerifiedInstaller(const Release& release);
  void reportUpgradeFailure(const std::string& message);
  void onUpgradeReportResult(const boost::system::error_code& code);
  std::function<void()> makeInstallerWatchdog();

  // The common course of the four first handlers: true with the parsed reply when its "status"
  // is "success"; otherwise logged, and the caller takes its failure path.
  bool readSuccess(const boost::system::error_code& code, const HandlerLines& lines,
                   boost::property_tree::ptree& reply);
  // The connect and reconnect requests: the agent's configuration sent to `url`, its debug line
  // starting with `name`; `handler` takes the answer.
  void sendConfiguration(const char* name, const std::string& url,
                         void (Impl::*handler)(const boost::system::error_code&));
  // The course the connect and reconnect answers share after readSuccess: `success_line` (when
  // given) traced, the answer's token made the agent's, and a ping sent. False, logged, when the
  // answer failed or holds no token; the caller then retries its own way.
  bool takeToken(const boost::system::error_code& code, const HandlerLines& lines,
                 const char* success_line);

  RemoteHandler& owner;
  RemoteClock& clock;
  boost::asio::io_context io;
  RequestScheduler scheduler;
  Curl::Multi multi;
  Curl::Easy easy;
  std::deque<VAMServer> endpoints;
  VAMServer endpoint;
  bool synchronised = false;
  Version api_version{1, 0, 0, ""};
  std::uint64_t next_call_after = kDefaultInterval;
  std::string remote_token;
  // A clean apply restarts the run once its acknowledgement has been answered.
  bool restart_after_acknowledge = false;

  // The upgrade: lives as long as the client, across attempts.
  Release current_release;
  FileSystemStore upgrade_store;
  std::string partial_file_name;  // empty: the next chunk request starts a new download
  std::string partial_payload_digest;  // the digest the partial file's installer is fetched by
  std::uint32_t chunk_index = 0;
  ChunkFile partial_file;
  std::uint64_t max_installer_bytes = RemoteHandler::kMaxInstallerBytes;
  long transfer_timeout_ms = RemoteHandler::kTransferTimeoutMs;  // as set on `easy`
};

}  // namespace Vexlo
