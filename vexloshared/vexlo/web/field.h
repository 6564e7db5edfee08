// vexlo/web/field.h
//
// The fields of the console's server-side forms: each renders one HTML control,
// holds its value as text and checks that value through the validators attached
// to it. Fields are held by shared pointers: a form and its copies (the one
// kept in the session) share them, so values posted into one copy are the
// values of all.
//
// Escaping: every value that can come back from a browser (text, hidden,
// text-area and button values) is written through htmlEscape. Names, ids,
// styles, classes, titles, labels and extra attributes are written as they are:
// the page code supplies them, never outside input.
//
// Thread: no lock. A field is used by the requests of the one session that
// stores its form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexlo/settings/validators.h"

namespace Vexlo {

class Field : public Validatable {
public:
  Field(std::string name, std::string style, std::string css_class);
  ~Field() override;

  // The control's value; what a form reads from a post goes here.
  void setText(const std::string &value) override { value_ = value; }
  void setValue(const std::string &value) { setText(value); }
  void setValue(std::uint64_t number) { setText(std::to_string(number)); }
  // Hands the value to each validator in turn; the first failure passes out
  // unchanged.
  void validate() override;
  virtual std::string getValue() const { return value_; }
  // The value as a decimal int ("+" or "-" then digits only). Throws
  // boost::bad_lexical_cast.
  virtual int getIntValue() const;
  virtual std::string render() const = 0;
  // Whether the value may hold line breaks (CR, LF); no field takes any other
  // control character.
  virtual bool allowsLineBreaks() const { return false; }

  void setDisabled(int disabled) { disabled_ = disabled; }
  void setExtraAttributes(std::string extra) {
    extra_attributes_ = std::move(extra);
  }

  const std::string &name() const { return name_; }

  std::string style;
  std::string css_class;
  std::string label; // written by the form before the control, not by the field
  std::string title;
  // Written only by a check box, as the value of its disabled attribute.
  std::string checkbox_disabled_text;
  std::vector<std::shared_ptr<Validatable>> validators;

protected:
  // The attribute pieces every control shares; each starts with its own
  // blank(s).
  std::string nameId(const char *blanks) const;
  std::string styleAttribute() const;
  std::string classAttribute() const;
  std::string titleAttribute() const;
  std::string extraAttributes() const { return " " + extra_attributes_; }

  std::string name_;
  int disabled_ = 0;
  std::string extra_attributes_;
};

using FieldPtr = std::shared_ptr<Field>;

class Button : public Field {
public:
  enum Type { kClick = 0, kSubmit = 1, kReset = 2 };
  // The value starts as "Click", "Submit" or "Reset" by type.
  Button(int type, std::string name);
  ~Button() override;
  std::string render() const override;
  int type() const { return type_; }

private:
  int type_;
};

class TextField : public Field {
public:
  TextField(std::string name, int size, int max_length);
  ~TextField() override;
  // Refuses a value longer (in bytes) than a non-zero maximum, then runs the
  // validators.
  void validate() override;
  std::string render() const override;
  void setSize(int size) { size_ = size; }
  void setMaxLength(int max_length) { max_length_ = max_length; }
  int maxLength() const { return max_length_; }
  void setPasswordMode() { password_mode_ = true; }
  // The maximum counts characters as a browser's maxlength does (UTF-16 code units), not bytes:
  // for a text whose store takes any number of bytes.
  void countLengthInCharacters() { length_in_characters_ = true; }

private:
  int size_;
  int max_length_;
  bool password_mode_ = false;
  bool length_in_characters_ = false;
};

// Never writes its value: a stored password never reaches a page.
class PasswordField : public Field {
public:
  explicit PasswordField(std::string name);
  ~PasswordField() override;
  void validate() override;
  std::string render() const override;

  int size = 0;
  int max_length = 128;
};

class TextArea : public Field {
public:
  TextArea(std::string name, int columns, int rows);
  ~TextArea() override;
  std::string render() const override;
  // One entry per line.
  bool allowsLineBreaks() const override { return true; }

  int rows;
  int columns;
  int max_length = 0;
};

// Checked when its value is neither empty nor "0". A browser posts "1" for a
// checked box and nothing for an unchecked one; the form resets every box to
// "0" before reading a post.
class CheckBox : public Field {
public:
  explicit CheckBox(std::string name);
  ~CheckBox() override;
  // Always empty: a box is read through getIntValue.
  std::string getValue() const override { return {}; }
  // 1 when checked, else 0; never throws.
  int getIntValue() const override { return isChecked() ? 1 : 0; }
  std::string render() const override;
  bool isChecked() const { return !value_.empty() && value_ != "0"; }
};

class HiddenField : public Field {
public:
  explicit HiddenField(std::string name);
  ~HiddenField() override;
  std::string render() const override;
};

namespace detail {
// The shared length check of text and password fields.
void checkLength(const std::string &value, int max_length);
void checkLength(std::size_t length, int max_length);
} // namespace detail

} // namespace Vexlo
