// vexlo/pages/config_api.cpp
//
// The whole configuration as one JSON document: read it, or replace the local configuration with
// one and restart the agent on it.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/utf.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

std::string headerValue(const request& req, std::string_view name) {
  std::string value;
  for (const auto& line : req.headers) {
    if (boost::algorithm::iequals(line.name, name)) {
      value = line.value;
    }
  }
  return value;
}

bool isJsonContent(const request& req) {
  std::string type = req.content_type.substr(0, req.content_type.find(';'));
  boost::algorithm::trim(type);
  return boost::algorithm::iequals(type, "application/json");
}

// Whether a browser's Origin or Referer, when the request carries one, names this console
// (the scheme and the authority the request was sent to).
bool isFromThisConsole(const request& req) {
  const std::string host = headerValue(req, "Host");
  const std::string console = "https://" + host;
  const std::string origin = headerValue(req, "Origin");
  if (!origin.empty()) {
    return !host.empty() && boost::algorithm::iequals(origin, console);
  }
  const std::string referer = headerValue(req, "Referer");
  if (!referer.empty()) {
    return !host.empty() && (boost::algorithm::iequals(referer, console) ||
                             boost::algorithm::istarts_with(referer, console + "/"));
  }
  return true;
}

// Where markIllFormedText found a part that is no UTF-8.
constexpr std::string_view kIllFormedMark = "\xEF\xBF\xBF";

// Why the store cannot hold `text` (it keeps text as UTF-16 and ends it at a NUL); empty when it
// can.
std::string unstorable(const std::string& text) {
  if (!oslayer::text::isValidUtf8(text) || text.find(kIllFormedMark) != std::string::npos) {
    return Form::kInvalidTextMessage;
  }
  if (text.find('\0') != std::string::npos) {
    return "cannot hold a NUL character";
  }
  return {};
}

// "<path>: <why>" for the first name or text below `node` (named `path`; the document: empty)
// that the store cannot hold; empty when it can hold them all. A value is named by its section
// and key ("Config/Clientname"), a name that is not text by its place ("section 2",
// "Config/value 3").
std::string unstorableTextMessage(const boost::property_tree::ptree& node,
                                  const std::string& path = {}) {
  std::size_t number = 0;
  for (const auto& [name, child] : node) {
    ++number;
    const std::string place =
        (path.empty() ? "section " : path + "/value ") + std::to_string(number);
    if (const std::string why = unstorable(name); !why.empty()) {
      return place + ": " + why;
    }
    const std::string child_path = path.empty() ? name : path + "/" + name;
    if (const std::string why = unstorable(child.data()); !why.empty()) {
      return child_path + ": " + why;
    }
    if (std::string inner = unstorableTextMessage(child, child_path); !inner.empty()) {
      return inner;
    }
  }
  return {};
}

// `body` with each ill-formed part of its UTF-8 replaced by a noncharacter (U+FFFF), which the
// document's parser takes as text, so that the value holding it can be named; none when the
// body is all UTF-8.
std::optional<std::string> markIllFormedText(const std::string& body) {
  if (oslayer::text::isValidUtf8(body)) {
    return std::nullopt;
  }
  std::string marked;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t start = pos;
    bool ok = true;
    oslayer::text::detail::decodeUtf8(body, pos, ok);
    marked += ok ? body.substr(start, pos - start) : std::string(kIllFormedMark);
  }
  return marked;
}

}  // namespace

void AgentWebSite::makeStatusJson(boost::property_tree::ptree& tree, bool status,
                                  const std::string& message) {
  tree.put("status", status ? "true" : "false");
  if (!message.empty()) {
    tree.add("msg", message);
  }
}

void AgentWebSite::configApi(const request& req, reply& rep, Session&) {
  if (req.method == http::server::kMethodGet) {
    AgentJSONConfigFormatter formatter(*settings_);
    BufferSource buffer(formatter);
    if (!settings_->exportTo(buffer)) {
      throw std::runtime_error("The configuration could not be exported");
    }
    rep.content = buffer.str();
    rep.setContentType("application/json; charset=utf-8");
    return;
  }
  if (req.method != http::server::kMethodPost) {
    rep = reply::stock_reply(400);
    return;
  }
  // A page of another site can make the browser post a form with this session's cookie, but not
  // with a JSON content type, and its Origin or Referer names that site: such a post replaces
  // nothing.
  if (!isJsonContent(req) || !isFromThisConsole(req)) {
    VEXLO_LOG(log::general(), warning)
        << "A configuration import that is not JSON from this console was refused";
    rep = reply::stock_reply(403);
    return;
  }

  AgentJSONConfigFormatter formatter(*settings_);
  BufferSource buffer(formatter);
  buffer.setText(req.body);
  std::string message = "Invalid Settings provided";
  // The certificate in use before the import is the one the commit falls back on; it becomes the
  // site's only once this request is the one that restarts, so two imports never write it at once.
  const std::string web_cert_id = settings_->getStringLocked(
      std::string(section::kCertificate), std::string(certificate_key::kWebCertID));
  bool imported = false;
  std::vector<UnsavedChange> unsaved;
  try {
    // Text the store cannot hold is named before anything is imported: its save would fail.
    // Bytes that are no UTF-8 are marked first (a parser may take some of them for text); a
    // document whose parts that are not text lie outside its values is refused as a whole.
    const auto marked = markIllFormedText(req.body);
    boost::property_tree::ptree document;
    buffer.setText(marked.value_or(req.body));
    buffer.read(document, 0);
    std::string refusal = unstorableTextMessage(document);
    if (refusal.empty() && marked) {
      // Appended, not concatenated: GCC 12 takes a temporary's concatenation for an overflow
      // (-Warray-bounds).
      refusal = "The document: ";
      refusal += Form::kInvalidTextMessage;
    }
    if (refusal.empty()) {
      buffer.setText(req.body);
      imported = settings_->importFrom(buffer, true, false);
    } else {
      message = refusal;
    }
  } catch (const ValidationException& failure) {
    message = failure.what();
    imported = false;
  }
  boost::property_tree::ptree status;
  if (!imported) {
    makeStatusJson(status, false, message);
    rep.setJson(status);
    return;
  }
  if (!settings_->save(unsaved)) {
    // Nothing of the document was stored: the store goes back to what it holds, and the agent
    // keeps running on it.
    settings_->load(0);
    std::string reasons;
    for (const auto& change : unsaved) {
      reasons += (reasons.empty() ? "" : "; ") + unsavedChangeText(change);
    }
    VEXLO_LOG(log::general(), error) << "A configuration import was not stored: "
                                     << escapeControlCharacters(reasons);
    makeStatusJson(status, false, "The settings were not stored: " + reasons);
    rep.setJson(status);
    rep.status = 500;
    return;
  }
  if (rep.content.empty()) {
    rep.content = "No content";
  }
  rep.setContentType("text/html; charset=utf-8");
  if (!beginRestart()) {
    makeStatusJson(status, true, "");
    rep.setJson(status);
    return;
  }
  web_cert_id_ = web_cert_id;
  try {
    settings_->load(0);
    commitSettings();
  } catch (const std::exception& failure) {
    // As on the restart page: the commit fails before the run is asked to end, so the console
    // stays in service and says why.
    endRestart();
    VEXLO_LOG(log::general(), error)
        << "Failed to apply changes: " << escapeControlCharacters(failure.what())
        << " (the console stays in service)";
    makeStatusJson(status, false, std::string("Failed to apply changes: ") + failure.what());
    rep.setJson(status);
  }
}

}  // namespace Vexlo
