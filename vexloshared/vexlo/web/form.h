// vexlo/web/form.h
//
// The console's server-side HTML form. A page builds a form and its fields,
// keeps a copy in the caller's session and renders the form; on the post it
// takes the stored copy back, reads the posted values into it by field name,
// validates every field and applies the values or shows the collected messages.
//
// Every rendering puts a fresh one-time token (the nonce) in a hidden input.
// The nonce field is shared by a form and all its copies, so the copy in the
// session holds the token the browser was given. A post read into the form
// verifies only when it carries that token: a post without it, with an older
// one or with another session's is refused by validate, before any field is
// checked. This is the console's defence against a request forged by another
// site.
//
// Thread: no lock. Copies share their fields and nonce, so only the requests of
// the session that stores the form may use them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexlo/settings/validators.h"
#include "vexlo/web/field.h"
#include "vexlo/web/template.h"

namespace http::server {
struct request;
} // namespace http::server

namespace Vexlo {

// Refusal of a whole form: either one message (the nonce did not verify) or one
// message per failed field. what() is the message, or one line "name:
// message\n" per failed field in form order.
class FormValidationException : public ValidationException {
public:
  explicit FormValidationException(std::string message);
  explicit FormValidationException(
      std::vector<std::pair<FieldPtr, std::string>> failures);
  const char *what() const noexcept override { return text_.c_str(); }
  // The failed fields with their messages, in form order.
  const std::vector<std::pair<FieldPtr, std::string>> &failures() const {
    return failures_;
  }

private:
  std::vector<std::pair<FieldPtr, std::string>> failures_;
  std::string text_;
};

class Form : public Validatable {
public:
  static constexpr int kGet = 0;
  static constexpr int kPost = 1;
  static constexpr const char *kControlCharacterMessage =
      "cannot hold control characters";
  static constexpr const char *kInvalidTextMessage = "is not valid text";
  static constexpr const char *kVerificationMessage =
      "The posted form does not verify with the generated form, please try "
      "again";

  // Method POST, no fields, no template, an empty nonce field named "nonce".
  Form(std::string name, std::string action);
  // Copies share the field objects and the nonce field; the template is
  // duplicated.
  Form(const Form &) = default;
  Form &operator=(const Form &) = default;
  Form(Form &&) noexcept = default;
  Form &operator=(Form &&) noexcept = default;
  ~Form() override;

  // A form has no value of its own.
  void setText(const std::string &) override {}

  // Resets every check box to "0", then copies a URL-encoded or JSON post into
  // the fields of the same names; remembers the last submit button named.
  // Unless the post carried the token of the latest rendering, the form no
  // longer verifies. Throws the JSON reader's error for a JSON body that does
  // not parse (the check boxes are reset by then, nothing else changed).
  void readPostedValues(const http::server::request &req);

  // Throws FormValidationException when the form does not verify (no field
  // checked) or when any field refuses its value (every field checked). A value
  // holding a control character (below 0x20, or DEL; a text area's line breaks
  // excepted) or bytes that are not well-formed UTF-8 (a stray byte, a cut
  // sequence, an overlong form, a surrogate) is refused before the field's own
  // checks. A field's exception of another kind passes out.
  void validate() override;
  // validate(), except that the refusal of a field named in `as_shown` does not
  // count: the page found that field posted as it showed it, so it holds the
  // stored text, which the page keeps as it is.
  void validateExcept(const std::vector<std::string> &as_shown);

  // The value of each text field by name: what a rendering shows in them.
  std::map<std::string, std::string> textValues() const;
  // The names in `shown` whose field holds that value now.
  std::vector<std::string>
  unchangedFields(const std::map<std::string, std::string> &shown) const;

  void setTemplate(Template layout);
  // The form element with its fields (or its template), the trailing markup and
  // a new token.
  std::string render();

  FieldPtr getField(const std::string &name) const;
  std::vector<FieldPtr> getFieldsWithPrefix(const std::string &prefix) const;

  const std::string &name() const { return name_; }
  bool verifies() const { return verify_; }

  int method = kPost;
  std::vector<FieldPtr> fields;
  std::shared_ptr<Field>
      pressed_button; // the submit button the last post named
  std::string trailing_markup;

private:
  // One posted (name, value): into every field of the name; the nonce parameter
  // is checked.
  void applyPosted(const std::string &name, const std::string &value,
                   bool url_encoded, bool &nonce_matched);

  std::string name_;
  std::string action_;
  Template body_{""};
  bool template_set_ = false;
  std::shared_ptr<HiddenField> nonce_;
  bool verify_ = true;
};

} // namespace Vexlo
