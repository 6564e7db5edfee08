// vexlo/web/field.cpp
#include "vexlo/web/field.h"

#include <utility>

#include <boost/lexical_cast.hpp>

#include "oslayer/common/utf.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

// Zero means "not set": the attribute is left out, so a maximum of 0 renders no maxlength, just as
// checkLength takes 0 for no limit. Otherwise the piece brings its own leading blank: ("size", 20)
// gives size="20" with one blank before it.
std::string numberAttribute(const char *name, int number) {
  if (number == 0) {
    return {};
  }
  return std::string(" ") + name + "=\"" + std::to_string(number) + "\"";
}

} // namespace

namespace detail {

void checkLength(const std::string &value, int max_length) {
  checkLength(value.size(), max_length);
}

// The maximum itself still passes: with 128, a length of 128 is accepted and 129 throws. The unit
// is the caller's choice, bytes or UTF-16 units.
void checkLength(std::size_t length, int max_length) {
  if (max_length != 0 && length > static_cast<std::size_t>(max_length)) {
    throw ValidationException(
        "Number of characters not in bound. Must be less than '" +
        std::to_string(max_length) + "' characters");
  }
}

} // namespace detail

Field::Field(std::string name, std::string style_text,
             std::string css_class_text)
    : style(std::move(style_text)), css_class(std::move(css_class_text)),
      name_(std::move(name)) {}

Field::~Field() = default;

// Each validator is given the current value just before it runs, so its verdict does not depend on
// text left from an earlier check. A throw ends the loop; Form::validate records it and goes on to
// the next field.
void Field::validate() {
  for (const auto &validator : validators) {
    validator->setText(value_);
    validator->validate();
  }
}

// An empty value, surrounding blanks or a number outside int's range throws too.
int Field::getIntValue() const { return boost::lexical_cast<int>(value_); }

// The blanks go before name and between name and id, with none after the id, so whatever follows
// must bring its own.
std::string Field::nameId(const char *blanks) const {
  return std::string(blanks) + "name=\"" + name_ + "\"" + blanks + "id=\"" +
         name_ + "\"";
}

std::string Field::styleAttribute() const {
  return style.empty() ? std::string() : " style=\"" + style + "\"";
}

std::string Field::classAttribute() const {
  return css_class.empty() ? std::string() : " class=\"" + css_class + "\"";
}

std::string Field::titleAttribute() const {
  return title.empty() ? std::string() : " title=\"" + title + "\"";
}

// The type is a plain int: one outside the enum leaves the value empty, and render then writes an
// empty type.
Button::Button(int type, std::string name)
    : Field(std::move(name), "", ""), type_(type) {
  switch (type) {
  case kClick:
    value_ = "Click";
    break;
  case kSubmit:
    value_ = "Submit";
    break;
  case kReset:
    value_ = "Reset";
    break;
  default:
    break;
  }
}

Button::~Button() = default;

std::string Button::render() const {
  std::string html = "<input type=\"";
  switch (type_) {
  case kClick:
    html += "BUTTON";
    break;
  case kSubmit:
    html += "SUBMIT";
    break;
  case kReset:
    html += "RESET";
    break;
  default:
    break;
  }
  // A submit button's value comes back in the post it sends, so it is escaped
  // like any value.
  html += "\"" + nameId(" ") + " value=\"" + htmlEscape(value_) + "\"";
  html += styleAttribute() + classAttribute() + titleAttribute();
  if (disabled_ != 0) {
    html += "disabled";
  }
  return html + extraAttributes() + "/>";
}

TextField::TextField(std::string name, int size, int max_length)
    : Field(std::move(name), "", ""), size_(size), max_length_(max_length) {}

TextField::~TextField() = default;

void TextField::validate() {
  // "é" counts 2 in bytes but 1 in UTF-16 units; a character outside the basic plane counts 4 and
  // 2. The length is checked first, so validators never see an overlong value.
  detail::checkLength(
      length_in_characters_ ? oslayer::text::utf8ToUtf16(value_).size() : value_.size(),
      max_length_);
  Field::validate();
}

std::string TextField::render() const {
  // Password mode changes only the input type; the value is still written, unlike in
  // PasswordField.
  std::string html =
      password_mode_ ? "<input type=\"password\" " : "<input type=\"text\" ";
  html += nameId("  ") + "  value=\"" + htmlEscape(value_) + "\"";
  html += styleAttribute() + classAttribute() +
          numberAttribute("maxlength", max_length_) +
          numberAttribute("size", size_) + titleAttribute();
  if (disabled_ != 0) {
    html += " disabled ";
  }
  return html + extraAttributes() + ">";
}

PasswordField::PasswordField(std::string name)
    : Field(std::move(name), "", "") {}

PasswordField::~PasswordField() = default;

void PasswordField::validate() {
  detail::checkLength(value_, max_length);
  Field::validate();
}

// The control is shown empty each time, so a post in which nothing was typed sets the value to
// empty text.
std::string PasswordField::render() const {
  std::string html = "<input type=\"password\" " + nameId("  ");
  html += styleAttribute() + classAttribute() +
          numberAttribute("maxlength", max_length) +
          numberAttribute("size", size) + titleAttribute();
  if (disabled_ != 0) {
    html += "disabled";
  }
  return html + extraAttributes() + ">";
}

TextArea::TextArea(std::string name, int columns_count, int rows_count)
    : Field(std::move(name), "", ""), rows(rows_count), columns(columns_count) {
}

TextArea::~TextArea() = default;

std::string TextArea::render() const {
  std::string html = "<textarea " + nameId("  ");
  // The maxlength here is applied by the browser alone: this class has no length check of its own,
  // so a limit on the server needs a validator.
  html += styleAttribute() + classAttribute() +
          numberAttribute("maxlength", max_length) +
          numberAttribute("rows", rows) + numberAttribute("cols", columns) +
          titleAttribute();
  if (disabled_ != 0) {
    html += " disabled";
  }
  // Browsers decode entities inside a text area, so the escaped content posts
  // back unchanged, and a value holding "</textarea>" cannot end the element.
  return html + extraAttributes() + ">" + htmlEscape(value_) + "</textarea>";
}

CheckBox::CheckBox(std::string name) : Field(std::move(name), "", "") {}

CheckBox::~CheckBox() = default;

std::string CheckBox::render() const {
  // The posted value is fixed at "1"; the field's own state shows only in the checked attribute.
  std::string html = "<input type=\"checkbox\"" + nameId(" ") + " value=\"1\"";
  html += styleAttribute() + classAttribute();
  if (isChecked()) {
    html += " checked ";
  }
  if (disabled_ != 0) {
    // Clicks are cancelled instead of disabling the box, because browsers do not post disabled
    // controls and Form::readPostedValues would leave a checked one at "0".
    html += " onclick=\"return false\"";
  }
  html += titleAttribute();
  // The attribute's mere presence disables the box, whatever its text, so it is not posted and
  // reads as unchecked after the next post.
  if (!checkbox_disabled_text.empty()) {
    html += " disabled=\"" + checkbox_disabled_text + "\"";
  }
  return html + extraAttributes() + ">";
}

HiddenField::HiddenField(std::string name) : Field(std::move(name), "", "") {}

HiddenField::~HiddenField() = default;

// Form::render writes its nonce through this, after giving it a new value; the post must bring
// that value back.
std::string HiddenField::render() const {
  return "<input type=\"hidden\" " + nameId("  ") + "  value=\"" +
         htmlEscape(value_) + "\">";
}

} // namespace Vexlo
