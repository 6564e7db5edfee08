/*
 * Plays a management server for the client under test: HTTPS on a loopback port, served by one
 * background thread. A connection carries one request through handshake, head, body, the choice of
 * a reply and its sending, and is then closed. The reply is a scripted one queued for the route, a
 * 401, or what answer() builds from the state the test has set. Each complete request is recorded
 * before its reply goes out. Test thread and server thread share that state under one mutex, and a
 * condition variable wakes tests that wait for requests.
 */
#include "support/test_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "vexlo/foundation/common.h"

namespace vexlo_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A head or body over its limit gets no reply: the handler returns without starting another
// operation, which ends the connection.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
// What a reply's filler is sent in.
const std::string& fillerPiece() {
  // Static, because asynchronous writes point into it after the caller has returned.
  static const std::string piece(64 * 1024, 'A');
  return piece;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL, for
// which the extra byte is there. Example: 10 bytes need 4 * 4 + 1 = 17, and the resize leaves 16.
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Tells routes apart by the number of pieces between slashes and by the fixed words among them;
// the other pieces are not checked. Example: "/a/b/c/d/ping" splits into six pieces, the first one
// empty, and is a "ping". A query string stays attached to the last piece, so it would keep that
// piece from matching.
std::string routeOf(const std::string& path) {
  std::vector<std::string> parts;
  boost::split(parts, path, [](char c) { return c == '/'; });
  // parts[0] is empty (the path starts with "/").
  if (path == "/api/version") {
    return "version";
  }
  if (path == "/api/v1/connect") {
    return "connect";
  }
  if (parts.size() == 5 && parts[4] == "reconnect") {
    return "reconnect";
  }
  if (parts.size() == 6 && parts[5] == "ping") {
    return "ping";
  }
  if (parts.size() == 6 && parts[5] == "agents") {
    return "register";
  }
  // The exact counts separate this route from "acknowledge", which has the same words and one
  // piece more.
  if (parts.size() == 8 && parts[5] == "agents" && parts[7] == "config") {
    return "config";
  }
  if (parts.size() == 9 && parts[7] == "config" && parts[8] == "acknowledge") {
    return "acknowledge";
  }
  if (parts.size() == 8 && parts[5] == "release") {
    return "release";
  }
  if (parts.size() == 7 && parts[5] == "download") {
    return "download";
  }
  if (parts.size() == 6 && parts[5] == "upgrade") {
    return "upgrade";
  }
  return "other";
}

}  // namespace

// Ignores the case of the name and returns each value in order of arrival, so a repeated header
// shows up as several values and a missing one as an empty list.
std::vector<std::string> TestManager::Request::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (boost::iequals(key, name)) {
      values.push_back(value);
    }
  }
  return values;
}

// Once the thread runs, the handlers run on it alone, so connections and `silent` need no lock.
// What the handlers share with the test through `owner` is guarded by its mutex_.
struct TestManager::Server {
  // Lives as long as a pending handler, or the `silent` list, holds a shared_ptr to it. A handler
  // that returns without starting another operation thereby destroys the connection and closes its
  // socket.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Server& server, tcp::socket socket)
        : server(server), stream(std::move(socket), server.tls), timer(server.io) {}

    void start() {
      auto self = shared_from_this();
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self](const boost::system::error_code& code) {
                               if (!code) {
                                 self->readHead();
                               }
                             });
    }

    void readHead() {
      auto self = shared_from_this();
      // The read may go past the blank line. `length` counts up to its end, and the bytes after it
      // stay in `buffer` as the start of the body.
      asio::async_read_until(stream, buffer, "\r\n\r\n",
                             [self](const boost::system::error_code& code, std::size_t length) {
                               if (!code && length <= kMaxHead) {
                                 self->onHead(length);
                               }
                             });
    }

    void onHead(std::size_t length) {
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
      buffer.consume(length);
      std::vector<std::string> lines;
      boost::split(lines, head, [](char c) { return c == '\n'; });
      std::size_t content_length = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        if (i == 0) {
          const auto first = line.find(' ');
          // When no first space exists, npos + 1 wraps to 0 and this search fails too; the check
          // below covers both cases.
          const auto second = line.find(' ', first + 1);
          if (first == std::string::npos || second == std::string::npos) {
            return;
          }
          request.method = line.substr(0, first);
          request.path = line.substr(first + 1, second - first - 1);
          continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
          continue;
        }
        std::string value = line.substr(colon + 1);
        // For a value of spaces only, the search gives npos and the erase empties the value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
        if (boost::iequals(line.substr(0, colon), "Content-Length")) {
          try {
            content_length = std::stoul(value);
          } catch (const std::exception&) {
            return;  // drops the connection
          }
        }
      }
      if (content_length > kMaxBody) {
        return;
      }
      // Example: of a body of 1000 bytes, 300 came along with the head; they are taken from the
      // buffer and the remaining 700 are read into body_rest.
      const std::size_t buffered = std::min(content_length, buffer.size());
      request.body.assign(asio::buffers_begin(buffer.data()),
                          asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(buffered));
      buffer.consume(buffered);
      const std::size_t rest = content_length - buffered;
      if (rest == 0) {
        onRequest();
        return;
      }
      auto self = shared_from_this();
      body_rest.resize(rest);
      asio::async_read(stream, asio::buffer(body_rest),
                       [self](const boost::system::error_code& code, std::size_t) {
                         if (!code) {
                           self->request.body += self->body_rest;
                           self->onRequest();
                         }
                       });
    }

    // Picks the reply and records the request. A scripted reply comes first and skips the
    // authorisation check. An entry marked `pass` uses up its turn but leaves the request to the
    // ordinary handling, which overwrites the whole entry, its delay included.
    void onRequest() {
      request.time = std::chrono::steady_clock::now();
      boost::system::error_code ignored;
      request.peer_port = stream.lowest_layer().remote_endpoint(ignored).port();
      request.route = routeOf(request.path);
      const auto authorization = request.header("Authorization");
      // Exactly one Authorization header is accepted; two make the request unauthorised even when
      // both are right.
      request.authorised =
          authorization.size() == 1 &&
          authorization.front() == "Basic " + base64("Qorth:" + server.owner.auth_key_);
      {
        // One lock spans both the answer and the record, so a test that sees the request also sees
        // what answering it changed, such as a new token.
        std::lock_guard lock(server.owner.mutex_);
        auto& scripted = server.owner.scripts_[request.route];
        bool answered = false;
        if (!scripted.empty()) {
          answered = !scripted.front().pass;
          reply = std::move(scripted.front());
          scripted.pop_front();
        }
        if (!answered && !request.authorised) {
          // Such a request never reaches answer() and changes none of its state, but it is still
          // recorded.
          reply = Reply{401, "<html><body>401 Authorization Required</body></html>"};
        } else if (!answered) {
          reply = server.owner.answer(request);
        }
        server.owner.requests_.push_back(request);
      }
      server.owner.arrived_.notify_all();
      if (reply.silent) {
        // Keeps the socket open with no operation pending, so the client waits for a reply that
        // does not come; without this reference the connection would close on return.
        server.silent.push_back(shared_from_this());
        return;
      }
      if (reply.drop) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        return;
      }
      auto self = shared_from_this();
      // Waiting on a timer instead of sleeping leaves the only server thread free for other
      // connections.
      timer.expires_after(reply.delay);
      timer.async_wait([self](const boost::system::error_code&) { self->send(); });
    }

    void send() {
      // `text` is a member because async_write only refers to the bytes and they must outlast this
      // function.
      text = "HTTP/1.0 " + std::to_string(reply.status) + " " + reason(reply.status) +
             "\r\nContent-Type: application/json\r\n";
      // Without the length, the client learns the end of the body only from the end of the
      // connection.
      if (reply.announce_length) {
        text += "Content-Length: " + std::to_string(reply.body.size() + reply.filler) + "\r\n";
      }
      text += "Connection: close\r\n\r\n" + reply.body;
      write(asio::buffer(text));
    }

    // Writes `bytes`, then the filler in pieces, until it is all sent or the client stops reading.
    void write(asio::const_buffer bytes) {
      auto self = shared_from_this();
      // Each completion starts the next write, so one piece at a time is under way and a large
      // filler needs no large buffer. Example: a filler of 150000 bytes goes out as 65536, 65536
      // and 18928, after which the TLS shutdown follows.
      asio::async_write(stream, bytes, [self](const boost::system::error_code& code, std::size_t) {
        if (code) {
          self->close();
        } else if (self->reply.filler == 0) {
          self->stream.async_shutdown([self](const boost::system::error_code&) { self->close(); });
        } else {
          const std::size_t piece = static_cast<std::size_t>(
              std::min<std::uint64_t>(self->reply.filler, fillerPiece().size()));
          self->reply.filler -= piece;
          self->write(asio::buffer(fillerPiece().data(), piece));
        }
      });
    }

    void close() {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    }

    Server& server;
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    asio::streambuf buffer;
    std::string body_rest;
    Request request;
    Reply reply;
    std::string text;
  };

  Server(TestManager& owner, const std::filesystem::path& certificate,
         const std::filesystem::path& key)
      : owner(owner), tls(asio::ssl::context::tls_server), acceptor(io) {
    tls.use_certificate_chain_file(certificate.string());
    tls.use_private_key_file(key.string(), asio::ssl::context::pem);
    // Port 0 lets the kernel choose a free port, which the TestManager constructor then reads back
    // from the acceptor.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    // Has to come before the thread starts: io.run() returns at once when no work is pending.
    accept();
    thread = std::thread([this] { io.run(); });
  }

  // The join must follow the stop, since run() would otherwise go on as long as an accept is
  // pending.
  ~Server() {
    io.stop();
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& code, tcp::socket socket) {
      if (code) {
        return;
      }
      std::make_shared<Connection>(*this, std::move(socket))->start();
      accept();
    });
  }

  TestManager& owner;
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  // Declared after `io`, so these connections and their sockets are destroyed while the io_context
  // still exists.
  std::vector<std::shared_ptr<Connection>> silent;  // io thread only
  std::thread thread;
};

TestManager::TestManager(const std::filesystem::path& certificate,
                         const std::filesystem::path& key, std::string auth_key)
    : auth_key_(std::move(auth_key)) {
  // Built in the body, when the other members are ready, because its thread may use them from the
  // first connection on.
  server_ = std::make_unique<Server>(*this, certificate, key);
  port_ = server_->acceptor.local_endpoint().port();
}

// Ends the server thread before any member that its handlers use is destroyed, whatever the order
// of declaration.
TestManager::~TestManager() { server_.reset(); }

// Runs with mutex_ already held by onRequest(), so it uses the members without locking and must
// not call the public methods, which lock it. A body that cannot be parsed where one is needed
// gives 400, an unknown route 404.
TestManager::Reply TestManager::answer(const Request& request) {
  namespace json = boost::json;
  const auto success = [](json::object data) {
    return json::serialize(json::object{{"status", "success"}, {"data", std::move(data)}});
  };
  if (request.route == "version") {
    return {200, success({{"version", 2}})};
  }
  if (request.route == "connect" || request.route == "reconnect") {
    // Connect and reconnect share one numbering: the first call gets "token1", the next "token2".
    tokens_.push_back("token" + std::to_string(tokens_.size() + 1));
    return {200, success({{"token", tokens_.back()}})};
  }
  if (request.route == "ping") {
    return {200, success({{"actionRequired", "none"}, {"nextPing", next_ping_}})};
  }
  if (request.route == "register") {
    return {201, json::serialize(json::object{{"agentID", agent_id_},
                                              {"configGroupID", group_id_},
                                              {"configGroupName", group_name_},
                                              {"masterConfigID", master_.id}})};
  }
  if (request.route == "config") {
    std::string claimed;
    try {
      claimed = json::value_to<std::string>(
          json::parse(request.body).as_object().at("masterConfigVersion"));
    } catch (const std::exception&) {
      return {400, "{}"};
    }
    json::object reply{{"configGroup", json::object{{"ID", group_id_}, {"Name", group_name_}}},
                       {"NextCallAfter", next_call_after_}};
    // An empty version stands for no configuration set, and nothing is then reported as changed.
    // With version "2" set, a client claiming "1" gets the configuration and one claiming "2" does
    // not.
    const bool changed = !master_.version.empty() && claimed != master_.version;
    reply["hasConfigChanged"] = changed;
    if (changed) {
      reply["masterConfig"] = json::object{
          {"ID", master_.id}, {"Name", master_.name}, {"Version", master_.version}};
      // The client gets a string that itself holds JSON, not a nested object. The configuration
      // text must be valid JSON, as it is parsed first.
      reply["Configuration"] = json::serialize(
          json::object{{"Configuration", json::parse(master_.configuration)}});
    }
    return {200, json::serialize(reply)};
  }
  if (request.route == "acknowledge") {
    acknowledgements_.push_back(request.body);
    return {200, "{\"status\":\"success\"}"};
  }
  if (request.route == "release") {
    // By default the hash is computed from the metadata, so the two agree; a test that sets
    // meta_hashes replaces the list with its own JSON.
    const json::value hashes =
        release_.meta_hashes.empty()
            ? json::value(
                  json::array{json::object{{"SHA256", Vexlo::sha256Hex(release_.metadata)}}})
            : json::parse(release_.meta_hashes);
    return {200, success({{"manifest-version", release_.manifest_version},
                          {"release", json::object{{"version", release_.version},
                                                   {"staticName", release_.static_name},
                                                   {"metaHash", hashes}}}})};
  }
  if (request.route == "download") {
    const std::string digest = request.path.substr(request.path.rfind('/') + 1);
    // One route serves two things: the digest of the metadata gets the metadata as a single final
    // chunk, and any other digest gets the payload, without being checked.
    if (digest == Vexlo::sha256Hex(release_.metadata) ||
        digest == Vexlo::sha512Hex(release_.metadata)) {
      return {200, success({{"chunk", Vexlo::base64Encode(release_.metadata)},
                            {"index", 0},
                            {"chunkSize", 131072},
                            {"final", true}})};
    }
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    try {
      const json::object body = json::parse(request.body).as_object();
      // Both numbers are expected as JSON strings; plain JSON numbers make value_to throw and give
      // 400.
      index = std::stoull(json::value_to<std::string>(body.at("index")));
      size = std::stoull(json::value_to<std::string>(body.at("chunkSize")));
    } catch (const std::exception&) {
      return {400, "{}"};
    }
    // Example: payload 300000, chunk size 131072: index 2 starts at 262144 and brings the last
    // 37856 bytes with final true. Index 3 is held at 300000 and gives an empty final chunk;
    // without the limit substr() would throw.
    const std::uint64_t offset = std::min<std::uint64_t>(index * size, release_.payload.size());
    const std::string bytes = release_.payload.substr(offset, size);
    return {200, success({{"chunk", Vexlo::base64Encode(bytes)},
                          {"index", index},
                          {"chunkSize", size},
                          {"final", offset + bytes.size() >= release_.payload.size()}})};
  }
  if (request.route == "upgrade") {
    try {
      upgrade_reports_.push_back(json::value_to<std::string>(json::parse(request.body).at("msg")));
    } catch (const std::exception&) {
      return {400, "{}"};
    }
    return {200, "{\"status\":\"success\"}"};
  }
  return {404, "{}"};
}

// Replies queued for one route are used up in order, one for each request; once the queue is empty
// the built-in answers return.
void TestManager::script(const std::string& route, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[route].push_back(std::move(reply));
}

void TestManager::setMasterConfig(MasterConfig config) {
  std::lock_guard lock(mutex_);
  master_ = std::move(config);
}

void TestManager::setNextPing(const std::string& text) {
  std::lock_guard lock(mutex_);
  next_ping_ = text;
}

void TestManager::setNextCallAfter(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  next_call_after_ = seconds;
}

void TestManager::setGroup(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  group_id_ = id;
  group_name_ = name;
}

void TestManager::setRelease(UpgradeRelease release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

std::vector<std::string> TestManager::upgradeReports() const {
  std::lock_guard lock(mutex_);
  return upgrade_reports_;
}

// Returns a copy made under the lock, so the caller can go through it while the server thread adds
// more.
std::vector<TestManager::Request> TestManager::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TestManager::Request> TestManager::requests(const std::string& route) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> matching;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(matching),
               [&route](const Request& request) { return request.route == route; });
  return matching;
}

std::vector<std::string> TestManager::acknowledgements() const {
  std::lock_guard lock(mutex_);
  return acknowledgements_;
}

std::string TestManager::lastToken() const {
  std::lock_guard lock(mutex_);
  return tokens_.empty() ? std::string() : tokens_.back();
}

// Checks at once, so requests that came earlier count, and again on each arrival. The condition
// runs with mutex_ held: it must use the list it is given and not call requests() or lastToken(),
// which lock the same mutex.
bool TestManager::waitUntil(const std::function<bool(const std::vector<Request>&)>& condition,
                            std::chrono::seconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return condition(requests_); });
}

// Counts from the start of the server, not from this call: to wait for one more request, pass the
// number seen so far plus one.
bool TestManager::waitFor(const std::string& route, std::size_t count,
                          std::chrono::seconds timeout) const {
  return waitUntil(
      [&](const std::vector<Request>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
                 return r.route == route;
               })) >= count;
      },
      timeout);
}

}  // namespace vexlo_test
