// Requests to the web console: the bytes of one connection through the request parser (split over
// two reads at a point the input chooses, since the result must not depend on it), then what the
// handlers read from a complete request: the decoded path, cookies, a JSON body and a form post.
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/request.h"
#include "vexlo/web/request_parser.h"

namespace {

void readLikeAHandler(const http::server::request& req) {
  std::string decoded;
  (void)req.decodedPath(decoded);
  std::string cookie;
  (void)req.getCookie("session", cookie);
  if (req.isJson()) {
    try {
      (void)req.readJsonBody();
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
    }
  }

  Vexlo::Form form("settings", "/save");
  form.fields.push_back(std::make_shared<Vexlo::TextField>("port", 0, 5));
  form.fields.push_back(std::make_shared<Vexlo::CheckBox>("enabled"));
  form.fields.push_back(std::make_shared<Vexlo::TextArea>("notes", 40, 3));
  form.fields.push_back(std::make_shared<Vexlo::Button>(Vexlo::Button::kSubmit, "save"));
  try {
    form.readPostedValues(req);
    form.validate();
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
  } catch (const Vexlo::ValidationException&) {
  }
  (void)form.render();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes = vexlo_fuzz::asText(data + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  http::server::request req;
  http::server::request_parser parser;
  auto [result, stop] = parser.parse(req, bytes.begin(), bytes.begin() + split);
  if (result == http::server::request_parser::indeterminate) {
    std::tie(result, stop) = parser.parse(req, stop, bytes.end());
  }
  if (result == http::server::request_parser::good) {
    readLikeAHandler(req);
  }
  return 0;
}
