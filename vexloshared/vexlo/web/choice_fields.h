// vexlo/web/choice_fields.h
//
// The form fields that offer a choice: a drop-down list (whose entries of the
// criticality scale are coloured by the console's style sheet), a group of
// radio buttons, and a tree of selectable entries drawn in the browser by the
// jsTree script the console serves. The selected entry is the one whose value
// equals the field's value, which the form sets from a post.
//
// Escaping: the combo box escapes its option values; the tree strips every
// character but letters, digits, ".", "_", blank and tab from its texts. Labels
// and radio values are the page's own texts and are written as they are.
//
// Thread: no lock; as every field, used by one session's requests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/web/field.h"

namespace Vexlo {

class ComboBox : public Field {
public:
  static constexpr const char *kUnofferedMessage =
      "is not one of the offered choices";

  explicit ComboBox(std::string name);
  ~ComboBox() override;
  // Refuses a value that none of the options has, unless it is the value the
  // first rendering showed (the empty value, nothing chosen, passes too), then
  // runs the validators.
  void validate() override;
  std::string render() const override;

  std::vector<std::pair<std::string, std::string>>
      options; // (value, label) in order

private:
  // The value the page set before the first rendering.
  mutable std::optional<std::string> shown_value_;
};

// Shown only through its group: renders nothing by itself.
class RadioButton : public Field {
public:
  RadioButton(std::string value, std::string label, std::string style,
              std::string css_class);
  ~RadioButton() override;
  std::string render() const override { return {}; }

  std::string label;
};

class RadioGroup : public Field {
public:
  explicit RadioGroup(std::string name);
  ~RadioGroup() override;
  // As a combo box, with the options or else the members' values.
  void validate() override;
  // The options when there are any, otherwise the member buttons; nothing when
  // neither.
  std::string render() const override;

  std::vector<std::pair<std::string, std::string>>
      options; // (value, label) in order
  std::vector<RadioButton> members;
  bool line_break = false;

private:
  // The value the page set before the first rendering.
  mutable std::optional<std::string> shown_value_;
};

struct JSTreeNode {
  std::string id;
  std::string text;
  std::string description;
  bool bold = false;
  bool selected = false;
};

// The selection reaches the server as the parameter "SELECTED_NODES_IDS_" +
// name: the ids of the selected entries separated by commas.
class JSTree : public Field {
public:
  JSTree(std::string name, std::string filter, std::string line_tag,
         bool checkbox, bool wholerow, bool sort);
  ~JSTree() override;

  // A top-level entry, which becomes the parent of later addChild(node) calls.
  void addRoot(const JSTreeNode &node);
  void addChild(const JSTreeNode &node) { addChild(node, current_parent_); }
  void addChild(const JSTreeNode &node, const std::string &parent_id);
  std::string render() const override;

  // What the tree keeps of an outside text: letters, digits, ".", "_", blank
  // and tab.
  static std::string clean(const std::string &text);

private:
  std::string line_tag_;
  std::string node_data_ = "[";
  std::string filter_;
  std::string current_parent_;
  bool checkbox_;
  bool wholerow_;
  bool text_area_disabled_ = true;
  bool sort_;
};

} // namespace Vexlo
