// Forms: rendering, reading posts into the fields, the token that ties a post
// to the latest rendering, and the combined validation message.
#include "vexlo/web/form.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "vexlo/web/choice_fields.h"
#include "vexlo/web/request.h"

namespace Vexlo {
namespace {

using http::server::request;

// Returns the token, or empty text when there is none. The pattern ends at the closing form tag,
// so it also requires the token to be the last field; 36 characters are 32 hex digits and four
// hyphens.
std::string nonceOf(const std::string &html) {
  static const boost::regex kNonce(
      "<input type=\"hidden\"   name=\"nonce\"  id=\"nonce\"  "
      "value=\"([0-9a-f-]{36})\"></form>$");
  boost::smatch match;
  return boost::regex_search(html, match, kNonce) ? match[1].str()
                                                  : std::string();
}

request
urlEncoded(std::vector<std::pair<std::string, std::string>> parameters) {
  request req;
  req.method = http::server::kMethodPost;
  // The charset parameter is there on purpose: a form must recognise the media type with
  // parameters after it.
  req.content_type = "application/x-www-form-urlencoded; charset=UTF-8";
  req.form_parameters = std::move(parameters);
  return req;
}

// The body is passed on unparsed, so a test can also send malformed JSON.
request json(const std::string &body) {
  request req;
  req.method = http::server::kMethodPost;
  req.content_type = "application/json";
  req.body = body;
  return req;
}

// Fails with a fixed message, or passes when the message is empty.
class Fails : public Validatable {
public:
  explicit Fails(std::string message) : message_(std::move(message)) {}
  void validate() override {
    if (!message_.empty()) {
      throw ValidationException(message_);
    }
  }

private:
  std::string message_;
};

// A settings form as a page builds it.
Form makeForm() {
  Form form("settings", "/save");
  auto port = std::make_shared<TextField>("port", 0, 5);
  port->label = "Port";
  form.fields.push_back(port);
  form.fields.push_back(std::make_shared<CheckBox>("enabled"));
  form.fields.push_back(std::make_shared<TextArea>("notes", 40, 3));
  // Two submit buttons, so that a test can tell which of them a post is taken to have pressed.
  form.fields.push_back(std::make_shared<Button>(Button::kSubmit, "save"));
  form.fields.push_back(std::make_shared<Button>(Button::kSubmit, "apply"));
  return form;
}

TEST(Form, RendersFieldsLabelsTrailingMarkupAndANewToken) {
  Form form = makeForm();
  form.trailing_markup = "<p>end</p>";
  form.getField("port")->setValue(std::string("514"));
  const std::string html = form.render();
  // The token is random, so it is read out first and then built into the expected text.
  const std::string token = nonceOf(html);
  ASSERT_EQ(token.size(), 36u) << html;
  EXPECT_EQ(
      html,
      "<form name=\"settings\" id =\"settings\" method=\"POST\" "
      "action=\"/save\">"
      "Port:<input type=\"text\"   name=\"port\"  id=\"port\"  value=\"514\" "
      "maxlength=\"5\" >"
      "<input type=\"checkbox\" name=\"enabled\" id=\"enabled\" value=\"1\" >"
      "<textarea   name=\"notes\"  id=\"notes\" rows=\"3\" cols=\"40\" "
      "></textarea>"
      "<input type=\"SUBMIT\" name=\"save\" id=\"save\" value=\"Submit\" />"
      "<input type=\"SUBMIT\" name=\"apply\" id=\"apply\" value=\"Submit\" />"
      " <p>end</p>"
      "<input type=\"hidden\"   name=\"nonce\"  id=\"nonce\"  value=\"" +
          token + "\"></form>");
  // Each rendering makes a new token, even when nothing in the form has changed.
  EXPECT_NE(nonceOf(form.render()), token);

  Form other("g", "/g");
  // A method number the form does not know gives an empty method attribute.
  other.method = 2;
  EXPECT_EQ(
      other.render().rfind(
          "<form name=\"g\" id =\"g\" method=\"\" action=\"/g\"> <input", 0),
      0u);
  other.method = Form::kGet;
  EXPECT_NE(other.render().find("method=\"GET\""), std::string::npos);
}

TEST(Form, TemplatePlacesFieldsByName) {
  Form form("f", "/f");
  form.fields.push_back(std::make_shared<HiddenField>("a"));
  // With a template, a field that has no placeholder is left out of the page altogether.
  form.fields.push_back(
      std::make_shared<HiddenField>("b-c")); // no placeholder can name it
  form.setTemplate(Template("<div>@@@a@@@</div>"));
  const std::string html = form.render();
  EXPECT_NE(html.find("\"><div><input type=\"hidden\"   name=\"a\"  id=\"a\"  "
                      "value=\"\"></div> <input"),
            std::string::npos)
      << html;
  // Looked for as a field name: the random one-time token may hold "b-c".
  EXPECT_EQ(html.find("name=\"b-c\""), std::string::npos) << html;
}

TEST(Form, PostedValuesReachTheFieldsOfTheStoredCopy) {
  Form page = makeForm();
  page.getField("enabled")->setValue(std::string("1"));
  // Copied before the rendering, yet the post below verifies with the token made afterwards: the
  // copies share the token as well as the field objects.
  Form stored = page; // what the session keeps
  const std::string token = nonceOf(page.render());

  Form fresh = makeForm();
  fresh = stored;
  // Posts both buttons, though a browser sends only the one pressed, and a name that no field has.
  // The extra name is ignored and one button is kept, "save".
  fresh.readPostedValues(urlEncoded({{"port", "6161"},
                                     {"notes", "</textarea><b>"},
                                     {"apply", "Apply"},
                                     {"save", "Save"},
                                     {"nonce", token},
                                     {"unknown", "x"}}));
  EXPECT_NO_THROW(fresh.validate());
  EXPECT_EQ(page.getField("port")->getValue(),
            "6161"); // one field object for all copies
  // Browsers do not post an unticked box, so reading a post must clear a box that was ticked
  // before and is missing from it.
  EXPECT_EQ(fresh.getField("enabled")->getIntValue(),
            0); // not posted: unchecked
  ASSERT_NE(fresh.pressed_button, nullptr);
  EXPECT_EQ(fresh.pressed_button->name(), "save");
  // The posted text comes back escaped when the form is shown again.
  EXPECT_NE(page.render().find(">&lt;/textarea&gt;&lt;b&gt;</textarea>"),
            std::string::npos);

  // The empty prefix matches all five fields; the token is not among them.
  EXPECT_EQ(fresh.getFieldsWithPrefix("").size(), 5u);
  ASSERT_EQ(fresh.getFieldsWithPrefix("ap").size(), 1u);
  EXPECT_EQ(fresh.getFieldsWithPrefix("apply").front()->name(), "apply");
  EXPECT_EQ(fresh.getField("none"), nullptr);
}

TEST(Form, JsonPostSetsMembersButNoButton) {
  Form form = makeForm();
  const std::string token = nonceOf(form.render());
  // "notes" is an object and not a plain value, so the field ends up with empty text. "save" is
  // named in the body but does not count as a pressed button.
  form.readPostedValues(
      json("{\"port\": \"1\", \"notes\": {\"x\": 1}, \"save\": \"Save\", "
           "\"enabled\": \"1\", \"nonce\": \"" +
           token + "\"}"));
  EXPECT_NO_THROW(form.validate());
  EXPECT_EQ(form.getField("port")->getValue(), "1");
  EXPECT_EQ(form.getField("notes")->getValue(), "");
  EXPECT_EQ(form.getField("enabled")->getIntValue(), 1);
  EXPECT_EQ(form.pressed_button, nullptr);

  form.getField("enabled")->setValue(std::string("1"));
  form.getField("port")->setValue(std::string("2"));
  EXPECT_THROW(form.readPostedValues(json("{\"port\": ")),
               boost::property_tree::json_parser_error);
  // The box was cleared before the parser threw, while the port kept its value: malformed JSON
  // leaves the form partly reset, so a caller must not go on as if nothing had been read.
  EXPECT_EQ(form.getField("enabled")->getIntValue(), 0);
  EXPECT_EQ(form.getField("port")->getValue(), "2");
}

TEST(Form, OnlyThePostOfTheLatestRenderingVerifies) {
  // Each case renders the form twice and names which token, if any, the post
  // carries.
  enum Token { kLatest, kFirst, kOtherSession, kNone, kEmpty };
  struct Case {
    const char *name;
    Token token;
    bool json;
    std::string content_type; // for posts that are neither URL-encoded nor JSON
    bool verifies;
  };
  const Case cases[] = {
      {"LatestToken", kLatest, false, "", true},
      {"LatestTokenJson", kLatest, true, "", true},
      {"NoToken", kNone, false, "", false},
      {"NoTokenJson", kNone, true, "", false},
      {"EarlierRendering", kFirst, false, "", false},
      {"EarlierRenderingJson", kFirst, true, "", false},
      {"AnotherSessionsToken", kOtherSession, false, "", false},
      {"EmptyToken", kEmpty, false, "", false},
      {"PlainTextBody", kLatest, false, "text/plain", false},
      {"MultipartBody", kLatest, false, "multipart/form-data; boundary=x",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Form form = makeForm();
    // Taken before both renderings, as a session would keep it, so the copy has to follow the
    // token from the first to the latest.
    Form stored = form;
    const std::string first = nonceOf(form.render());
    const std::string latest = nonceOf(form.render());
    Form other_session = makeForm();
    const std::string other = nonceOf(other_session.render());
    // kNone and kEmpty both give empty text here; they differ below, where kNone leaves the nonce
    // out of the post and kEmpty sends it with no value.
    const std::string token = c.token == kLatest         ? latest
                              : c.token == kFirst        ? first
                              : c.token == kOtherSession ? other
                                                         : "";
    request req;
    if (c.json) {
      req = json(c.token == kNone
                     ? "{\"port\": \"1\"}"
                     : "{\"port\": \"1\", \"nonce\": \"" + token + "\"}");
    } else {
      std::vector<std::pair<std::string, std::string>> parameters{
          {"port", "1"}};
      if (c.token != kNone) {
        parameters.emplace_back("nonce", token);
      }
      req = urlEncoded(parameters);
    }
    // The parameters and the valid token stay in the request, so the content type alone decides
    // that this post is refused.
    if (!c.content_type.empty()) {
      req.content_type = c.content_type;
    }
    stored.readPostedValues(req);
    // The result can be asked for before validate(), which then throws or passes accordingly.
    EXPECT_EQ(stored.verifies(), c.verifies);
    if (c.verifies) {
      EXPECT_NO_THROW(stored.validate());
    } else {
      try {
        stored.validate();
        ADD_FAILURE() << "the post verified";
      } catch (const FormValidationException &failure) {
        EXPECT_STREQ(failure.what(), "The posted form does not verify with the "
                                     "generated form, please try again");
        // A token failure concerns the form as a whole, so it names no field and the list stays
        // empty.
        EXPECT_TRUE(failure.failures().empty());
      }
    }
  }
}

TEST(Form, NeverRenderedFormDoesNotVerify) {
  Form form = makeForm();
  // The form has no token yet and the post sends an empty one; the two must not count as a match.
  form.readPostedValues(urlEncoded({{"nonce", ""}}));
  EXPECT_THROW(form.validate(), FormValidationException);
}

TEST(Form, CombinesEveryFieldFailureInFormOrder) {
  Form form("f", "/f");
  auto a = std::make_shared<HiddenField>("a");
  auto b = std::make_shared<HiddenField>("b");
  auto c = std::make_shared<HiddenField>("c");
  a->validators = {std::make_shared<Fails>("bad a")};
  c->validators = {std::make_shared<Fails>("bad c")};
  // "b" has no validator and so adds no line to the message, which holds one "name: message" line
  // for each field that failed, in the order of this list.
  form.fields = {a, b, c};
  const std::string token = nonceOf(form.render());
  form.readPostedValues(urlEncoded({{"nonce", token}}));
  try {
    form.validate();
    ADD_FAILURE();
  } catch (const FormValidationException &failure) {
    EXPECT_STREQ(failure.what(), "a: bad a\nc: bad c\n");
    ASSERT_EQ(failure.failures().size(), 2u);
    // Each failure holds the field object itself, so a page can mark the right control.
    EXPECT_EQ(failure.failures()[1].first, c);
  }
  a->validators.clear();
  c->validators.clear();
  // No new post is read here: the result of the token check is kept, so validate() can be repeated
  // after the validators change.
  EXPECT_NO_THROW(form.validate());

  // A failure of another kind passes out at once.
  class Broken : public Validatable {
    // Private here, yet callable, since the field calls it through the base class. The form
    // combines only validation failures and lets a logic_error through.
    void validate() override { throw std::logic_error("broken"); }
  };
  b->validators = {std::make_shared<Broken>()};
  EXPECT_THROW(form.validate(), std::logic_error);
}

// NUL, the other C0 controls and DEL are refused in every kind of field before
// its own checks; a text area takes line breaks, one entry per line. Bytes
// that are no well-formed UTF-8 are refused as no text at all.
TEST(Form, RefusesControlCharactersAndIllFormedTextInEveryField) {
  struct Case {
    const char *field;
    std::string value;
    const char *refusal; // null: accepted
  };
  const char *control = Form::kControlCharacterMessage;
  const char *invalid = Form::kInvalidTextMessage;
  // The lengths are given for values with a NUL, which would otherwise end the text. The literals
  // are split because an escape takes in the digits after it: "\061" would be the single character
  // "1".
  const std::vector<Case> cases = {
      {"port", std::string("61\0" "61", 5), control},
      {"port", "61\x01" "61", control},
      {"port", "61\x7f" "61", control},
      {"port", "61\t61", control},
      {"notes", std::string("a\0b", 3), control},
      {"notes", "a\x1b[2Jb", control},
      {"notes", "one\r\ntwo\n", nullptr},
      {"notes", "caf\xC3\xA9", nullptr},
      {"notes", "\xF0\x9F\x98\x80 four bytes", nullptr},
      {"port", "ab\xFF" "cd", invalid},          // a byte no UTF-8 text holds
      {"notes", "ab\xC3\x28", invalid},         // a lead byte without its follower
      {"notes", "ab\xED\xA0\x80", invalid},     // a surrogate
      {"port", "\xC0\xAF", invalid},            // an overlong "/"
      {"notes", "cut at the end \xE2\x82", invalid},
  };
  for (const Case &c : cases) {
    // Names the case by its length, since the value itself may hold bytes that cannot be printed.
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value.size()));
    Form form = makeForm();
    const std::string token = nonceOf(form.render());
    form.readPostedValues(
        urlEncoded({{c.field, c.value}, {"nonce", token}}));
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(form.validate());
      continue;
    }
    try {
      form.validate();
      ADD_FAILURE() << "accepted";
    } catch (const FormValidationException &failure) {
      // The fields left out of the post must not add failures of their own, so exactly one is
      // expected.
      ASSERT_EQ(failure.failures().size(), 1u);
      EXPECT_EQ(failure.failures()[0].first->name(), c.field);
      EXPECT_EQ(failure.failures()[0].second, c.refusal);
      EXPECT_NE(std::string(failure.what()).find(std::string(c.field) + ": " + c.refusal),
                std::string::npos);
    }
  }
}

// A choice posted by hand that the page did not offer is refused; an offered
// one, or none, passes.
TEST(Form, RefusesChoicesThePageDidNotOffer) {
  Form form("choices", "/choices");
  auto select = std::make_shared<ComboBox>("log_type");
  select->options = {{"1", "Security"}, {"2", "System"}};
  auto radio = std::make_shared<RadioGroup>("match");
  radio->options = {{"Include", "Include"}, {"Exclude", "Exclude"}};
  form.fields = {select, radio};
  struct Case {
    const char *log_type;
    const char *match;
    std::size_t refused;
  };
  // Choices are compared by value: "Security" is the text of an offered option whose value is "1",
  // so it is refused, and together with "Bogus" that makes two failures. Empty text stands for no
  // choice and passes.
  for (const Case &c : {Case{"2", "Exclude", 0}, Case{"", "", 0},
                        Case{"999", "Include", 1}, Case{"1", "Bogus", 1},
                        Case{"Security", "Bogus", 2}}) {
    SCOPED_TRACE(std::string(c.log_type) + "/" + c.match);
    // Rendered anew in each round so that the post carries the latest token; otherwise the form
    // would be refused before the choices matter.
    const std::string token = nonceOf(form.render());
    form.readPostedValues(urlEncoded(
        {{"log_type", c.log_type}, {"match", c.match}, {"nonce", token}}));
    try {
      form.validate();
      // Reached only when nothing was refused, so a case that expects refusals fails here.
      EXPECT_EQ(c.refused, 0u);
    } catch (const FormValidationException &failure) {
      EXPECT_EQ(failure.failures().size(), c.refused);
      // The radio group refuses with the same message as the combo box, so the check holds
      // whichever field failed first.
      EXPECT_EQ(failure.failures()[0].second, ComboBox::kUnofferedMessage);
    }
  }
}

} // namespace
} // namespace Vexlo
