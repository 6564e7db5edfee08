// vexlo/web/form.cpp
#include "vexlo/web/form.h"

#include <algorithm>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "oslayer/common/utf.h"
#include "vexlo/foundation/common.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/request.h"

namespace Vexlo {

FormValidationException::FormValidationException(std::string message)
    : ValidationException(message), text_(std::move(message)) {}

FormValidationException::FormValidationException(
    std::vector<std::pair<FieldPtr, std::string>> failures)
    : ValidationException(""), failures_(std::move(failures)) {
  for (const auto &[field, message] : failures_) {
    text_ += field->name() + ": " + message + "\n";
  }
}

Form::Form(std::string name, std::string action)
    : name_(std::move(name)), action_(std::move(action)),
      nonce_(std::make_shared<HiddenField>("nonce")) {}

Form::~Form() = default;

void Form::applyPosted(const std::string &name, const std::string &value,
                       bool url_encoded, bool &nonce_matched) {
  for (const FieldPtr &field : fields) {
    if (field->name() != name) {
      continue;
    }
    field->setValue(value);
    const auto *button = dynamic_cast<const Button *>(field.get());
    if (url_encoded && button != nullptr && button->type() == Button::kSubmit) {
      pressed_button = field;
    }
  }
  if (name == nonce_->name()) {
    // An empty token means the form was never rendered: nothing can match it.
    if (!value.empty() && value == nonce_->getValue()) {
      nonce_matched = true;
    } else {
      verify_ = false;
    }
  }
}

void Form::readPostedValues(const http::server::request &req) {
  for (const FieldPtr &field : fields) {
    if (dynamic_cast<CheckBox *>(field.get()) != nullptr) {
      field->setValue(std::string("0"));
    }
  }
  bool nonce_matched = false;
  if (req.isFormUrlEncoded()) {
    for (const auto &[name, value] : req.form_parameters) {
      applyPosted(name, value, true, nonce_matched);
    }
  } else if (req.isJson()) {
    const boost::property_tree::ptree body = req.readJsonBody();
    for (const auto &[name, member] : body) {
      applyPosted(name, member.data(), false, nonce_matched);
    }
  }
  // A post that does not carry the token of this form's latest rendering may
  // come from another site: the browser would send this session's cookie with
  // it all the same.
  if (!nonce_matched) {
    verify_ = false;
  }
}

namespace {

// A choice the page itself offers (a TAB delimiter, say) is no typed control character.
bool isOfferedChoice(const Field &field) {
  const auto *select = dynamic_cast<const ComboBox *>(&field);
  return select != nullptr &&
         std::any_of(select->options.begin(), select->options.end(),
                     [&](const auto &option) { return option.first == field.getValue(); });
}

bool holdsControlCharacter(const std::string &value, bool line_breaks) {
  return std::any_of(value.begin(), value.end(), [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (line_breaks && (c == '\r' || c == '\n')) {
      return false;
    }
    return byte < 0x20 || byte == 0x7F;
  });
}

} // namespace

void Form::validate() {
  if (!verify_) {
    throw FormValidationException(kVerificationMessage);
  }
  std::vector<std::pair<FieldPtr, std::string>> failures;
  for (const FieldPtr &field : fields) {
    // A control character would be cut (NUL) or stored unseen, and could split
    // a stored line: no field's own check has to think of it.
    const std::string &value = field->getValue();
    if (!isOfferedChoice(*field)) {
      if (holdsControlCharacter(value, field->allowsLineBreaks())) {
        failures.emplace_back(field, kControlCharacterMessage);
        continue;
      }
      // The store keeps text as UTF-16: bytes that are no UTF-8 would be
      // stored as U+FFFD, and the save's read-back would refuse the whole save.
      if (!oslayer::text::isValidUtf8(value)) {
        failures.emplace_back(field, kInvalidTextMessage);
        continue;
      }
    }
    try {
      field->validate();
    } catch (const ValidationException &failure) {
      failures.emplace_back(field, failure.what());
    }
  }
  if (!failures.empty()) {
    throw FormValidationException(std::move(failures));
  }
}

void Form::validateExcept(const std::vector<std::string> &as_shown) {
  try {
    validate();
  } catch (const FormValidationException &refusal) {
    std::vector<std::pair<FieldPtr, std::string>> left;
    for (const auto &failure : refusal.failures()) {
      if (std::find(as_shown.begin(), as_shown.end(), failure.first->name()) ==
          as_shown.end()) {
        left.push_back(failure);
      }
    }
    // A form that does not verify names no field.
    if (refusal.failures().empty() ||
        left.size() == refusal.failures().size()) {
      throw;
    }
    if (!left.empty()) {
      throw FormValidationException(std::move(left));
    }
  }
}

std::map<std::string, std::string> Form::textValues() const {
  std::map<std::string, std::string> values;
  for (const FieldPtr &field : fields) {
    if (dynamic_cast<const TextField *>(field.get()) != nullptr) {
      values[field->name()] = field->getValue();
    }
  }
  return values;
}

std::vector<std::string>
Form::unchangedFields(const std::map<std::string, std::string> &shown) const {
  std::vector<std::string> names;
  for (const auto &[name, value] : shown) {
    const FieldPtr field = getField(name);
    if (field && field->getValue() == value) {
      names.push_back(name);
    }
  }
  return names;
}

void Form::setTemplate(Template layout) {
  body_ = std::move(layout);
  template_set_ = true;
}

std::string Form::render() {
  std::string html =
      "<form name=\"" + name_ + "\" id =\"" + name_ + "\" method=\"";
  if (method == kPost) {
    html += "POST";
  } else if (method == kGet) {
    html += "GET";
  }
  html += "\" action=\"" + action_ + "\">";
  for (const FieldPtr &field : fields) {
    if (template_set_) {
      body_.set(field->name(), field->render(), Template::kOneRendering);
    } else if (!field->label.empty()) {
      html += field->label + ":" + field->render();
    } else {
      html += field->render();
    }
  }
  if (template_set_) {
    html += body_.render();
  }
  html += " " + trailing_markup;
  nonce_->setValue(generateUuid());
  verify_ = true;
  return html + nonce_->render() + "</form>";
}

FieldPtr Form::getField(const std::string &name) const {
  for (const FieldPtr &field : fields) {
    if (field->name() == name) {
      return field;
    }
  }
  return nullptr;
}

std::vector<FieldPtr>
Form::getFieldsWithPrefix(const std::string &prefix) const {
  std::vector<FieldPtr> found;
  for (const FieldPtr &field : fields) {
    if (field->name().starts_with(prefix)) {
      found.push_back(field);
    }
  }
  return found;
}

} // namespace Vexlo
