// vexlo/web/choice_fields.cpp
#include "vexlo/web/choice_fields.h"

#include <algorithm>
#include <string_view>

#include "vexlo/foundation/common.h"
#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

// Builds the HTML of a drop-down list, a radio group and a jsTree tree, and checks posted values
// of the first two against what they offer. The first rendering of a combo box or radio group
// records the value held at that moment, and validate() later lets that value pass even when no
// option has it, so the same object has to serve both the rendering and the post. The tree keeps
// no list of nodes: addRoot() and addChild() append script text as they are called, and render()
// puts that text into kTreeControl, whose script copies the browser's selection into a hidden
// input.
struct CriticalityClass {
  std::string_view value;
  std::string_view label;
  std::string_view attribute;
};

// ComboBox::render() compares both value and label with these rows, letter case included, so a
// changed label here leaves the matching options without their class.
constexpr CriticalityClass kCriticalityClasses[] = {
    {"0", "Clear", "class=\"criticality-CLEAR\""},
    {"1", "Information", "class=\"criticality-INFORMATION\""},
    {"2", "Warning", "class=\"criticality-WARNING\""},
    {"3", "Priority", "class=\"criticality-PRIORITY\""},
    {"4", "Critical", "class=\"criticality-CRITICAL\""},
};

// The tree control: the hidden input that carries the selection, the filter
// box, the buttons, the tree, the count of selected leaves and the list of
// their ids, then the script that binds them.
constexpr std::string_view kTreeControl =
    "<input type=\"hidden\" name=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\" "
    "id=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\" value=\"\">\r\n"
    "Filter: <input type=\"text\" id=\"search_@@@JSTREE_ID@@@\" "
    "value=@@@JSTREE_FILTER@@@>\r\n"
    "<button type=\"button\" id=\"clear_@@@JSTREE_ID@@@\">Clear</button>"
    "<button type=\"button\" id=\"select_all_@@@JSTREE_ID@@@\">Select "
    "All</button>"
    "<button type=\"button\" id=\"deselect_all_@@@JSTREE_ID@@@\">Un-select "
    "All</button>\r\n"
    "<div id=\"@@@JSTREE_ID@@@\"></div>\r\n"
    "<br><label type=\"label\" "
    "id=\"total_selected_events_@@@JSTREE_ID@@@\"></label><br>\r\n"
    "<textarea id=\"output_@@@JSTREE_ID@@@\" name=\"output_@@@JSTREE_ID@@@\" "
    "rows=\"5\" "
    "cols=\"40\" @@@TEXTAREA_DISABLED@@@></textarea>\r\n"
    "<script>\r\n"
    // The page frame may load another jQuery after this control; the ready
    // callback gets the jQuery the tree was made with.
    "$(function ($) {\r\n"
    "  var tree = $('#@@@JSTREE_ID@@@');\r\n"
    "  var search = $('#search_@@@JSTREE_ID@@@');\r\n"
    "  function showSelection(instance, selected) {\r\n"
    "    "
    "$('#SELECTED_NODES_IDS_@@@JSTREE_ID@@@').val(selected.join(','));\r\n"
    "    var output = $('#output_@@@JSTREE_ID@@@');\r\n"
    "    output.val('');\r\n"
    "    var leaves = 0;\r\n"
    "    $.each(selected, function (i, id) {\r\n"
    "      if (instance.is_leaf(id)) {\r\n"
    "        output.val(output.val() + id + '\\r\\n');\r\n"
    "        leaves++;\r\n"
    "      }\r\n"
    "    });\r\n"
    "    $('#total_selected_events_@@@JSTREE_ID@@@').text('@@@LINE_TAG@@@' + "
    "leaves);\r\n"
    "  }\r\n"
    // Entries selected when the page was built count before any click.
    "  tree.on('ready.jstree', function (e, data) {\r\n"
    "    showSelection(data.instance, data.instance.get_selected());\r\n"
    "  });\r\n"
    "  tree.jstree({\r\n"
    "    'plugins' : [ @@@PLUGINS@@@ ],\r\n"
    "    'core' : { 'data' : @@@JSTREE_JSON@@@, 'animation' : false,\r\n"
    "               'expand_selected_onload' : true, 'themes' : { 'icons' : "
    "false } },\r\n"
    "    'search' : { 'show_only_matches' : true, 'show_only_matches_children' "
    ": true }\r\n"
    "  });\r\n"
    "  search.on('keyup change', function () { "
    "tree.jstree(true).search(search.val()); });\r\n"
    "  tree.on('loaded.jstree', function () { "
    "tree.jstree(true).search(search.val()); });\r\n"
    "  $('#clear_@@@JSTREE_ID@@@').on('click', function () {\r\n"
    "    search.val('').change().focus();\r\n"
    "  });\r\n"
    "  tree.on('changed.jstree', function (e, data) {\r\n"
    "    showSelection(data.instance, data.selected);\r\n"
    "  });\r\n"
    "  $('#select_all_@@@JSTREE_ID@@@').on('click', function () {\r\n"
    "    tree.jstree(true).select_all();\r\n"
    "  });\r\n"
    "  $('#deselect_all_@@@JSTREE_ID@@@').on('click', function () {\r\n"
    "    tree.jstree(true).deselect_all();\r\n"
    "  });\r\n"
    "});\r\n"
    "</script>\r\n";

// A choice posted by hand that the page never offered would be stored as it
// is: only an offered value, or none, passes.
void refuseUnoffered(const std::string &value, const std::string &shown,
                     const std::vector<std::string> &offered) {
  // With "0" and "1" offered and "7" shown at first, a posted "7" or an empty value passes and "9"
  // throws. An empty offered list switches the check off, so a field without choices accepts any
  // value.
  if (!value.empty() && value != shown && !offered.empty() &&
      std::find(offered.begin(), offered.end(), value) == offered.end()) {
    throw ValidationException(ComboBox::kUnofferedMessage);
  }
}

// Takes the values in option order and drops the labels; duplicates stay, which does no harm to a
// membership test.
std::vector<std::string>
optionValues(const std::vector<std::pair<std::string, std::string>> &options) {
  std::vector<std::string> values;
  for (const auto &option : options) {
    values.push_back(option.first);
  }
  return values;
}

} // namespace

ComboBox::ComboBox(std::string name) : Field(std::move(name), "", "") {}

void ComboBox::validate() {
  // The field's own range names what it accepts, which says more than "not offered".
  Field::validate();
  // The options are read now, not at rendering, so they must still be the ones the page showed.
  // Before any rendering the shown value counts as empty, and then only offered values or none
  // pass.
  refuseUnoffered(value_, shown_value_.value_or(""), optionValues(options));
}

ComboBox::~ComboBox() = default;

std::string ComboBox::render() const {
  // Set once: later renderings, which may follow a post, must not replace it, or a refused value
  // would become acceptable just by being shown again. The member is mutable because rendering is
  // const.
  if (!shown_value_) {
    shown_value_ = value_;
  }
  std::string html = "<select " + nameId("  ") + styleAttribute() +
                     classAttribute() + titleAttribute();
  if (disabled_ != 0) {
    html += " disabled=\"disabled\"";
  }
  html += extraAttributes() + " >\n";
  for (const auto &[value, option_label] : options) {
    html += "<option value=\"" + htmlEscapeWithApostrophe(value) + "\"";
    for (const CriticalityClass &entry : kCriticalityClasses) {
      // Both parts must match, so an unrelated list that happens to use the same numbers stays
      // uncoloured: ("2", "Warning") gets the warning class, ("2", "Two") gets none.
      if (entry.value == value && entry.label == option_label) {
        html += entry.attribute;
      }
    }
    const bool selected = value == value_;
    // In a disabled list the selected entry is the one left without its own disabled mark. When no
    // option equals the value, none is marked selected here.
    if (selected) {
      html += " selected";
    } else if (disabled_ != 0) {
      html += " disabled=\"disabled\"";
    }
    html += ">" + option_label + "</option>\n";
  }
  return html + " </select>\n";
}

RadioButton::RadioButton(std::string value, std::string label_text,
                         std::string style_text, std::string css_class_text)
    : Field(value, std::move(style_text), std::move(css_class_text)),
      label(std::move(label_text)) {
  // The value also serves as the field's name. The base class is given the parameter itself, not
  // moved from, because it is still needed here; moving it there could leave this value empty.
  value_ = std::move(value);
}

RadioButton::~RadioButton() = default;

RadioGroup::RadioGroup(std::string name) : Field(std::move(name), "", "") {}

RadioGroup::~RadioGroup() = default;

void RadioGroup::validate() {
  std::vector<std::string> offered = optionValues(options);
  // Follows the same precedence as render(): members count only when there are no options, so the
  // accepted values are those of the buttons drawn. With neither, the list stays empty and the
  // check lets everything through.
  if (offered.empty()) {
    for (const RadioButton &member : members) {
      offered.push_back(member.getValue());
    }
  }
  refuseUnoffered(value_, shown_value_.value_or(""), offered);
  Field::validate();
}

std::string RadioGroup::render() const {
  // Kept from the first rendering only, as in the combo box.
  if (!shown_value_) {
    shown_value_ = value_;
  }
  std::string html;
  // One input of the group; `id_suffix` names it, `label_open` is its label's
  // opening tag.
  auto input = [&](const std::string &label_open,
                   const std::string &input_style, const std::string &id_suffix,
                   const std::string &value, const std::string &text) {
    html += label_open;
    // All inputs share the group's name, which makes the browser allow one choice; the suffix is
    // what tells their ids apart.
    html += "<input type=\"radio\" " + input_style + titleAttribute() +
            " name=\"" + name_ + "\"" + " id=\"" + name_ + "_" + id_suffix +
            "\"" + " value=\"" + value + "\"";
    if (value == value_) {
      html += " checked ";
    }
    // A browser does not post a disabled input, so the click is cancelled instead: the choice
    // cannot be changed by clicking, yet the checked value still arrives with the form.
    if (disabled_ != 0) {
      html += "onclick=\"return false\"";
    }
    html += extraAttributes() + "> " + text + "</label>";
    if (line_break) {
      html += "<br>";
    }
  };
  if (!options.empty()) {
    for (const auto &[value, text] : options) {
      // In a group named "mode", the option ("1", "On") gets the id "mode_1" and the label class
      // "label_mode_1", and takes the group's style.
      input("<label class='label_" + name_ + "_" + value + "'>",
            styleAttribute(), value, value, text);
    }
    return html;
  }
  for (const RadioButton &member : members) {
    const std::string member_class =
        member.css_class.empty() ? std::string()
                                 : " class=\"" + member.css_class + "\"";
    const std::string member_style = member.style.empty()
                                         ? std::string()
                                         : " style=\"" + member.style + "\"";
    // Here the label, not the value, ends the id: a member with value "1" and label "On" in group
    // "mode" becomes "mode_On". Members therefore need distinct labels, and each brings its own
    // style and class.
    input("<label" + member_class + ">", member_style, member.label,
          member.getValue(), member.label);
  }
  return html;
}

JSTree::JSTree(std::string name, std::string filter, std::string line_tag,
               bool checkbox, bool wholerow, bool sort)
    : Field(std::move(name), "", ""), line_tag_(std::move(line_tag)),
      filter_(std::move(filter)), checkbox_(checkbox), wholerow_(wholerow),
      sort_(sort) {}

JSTree::~JSTree() = default;

// Quotes, backslashes and angle brackets are dropped, so a text cannot end the script string it is
// written into or add markup. "web-01 (EU)" becomes "web01 EU". Ids that differ only in dropped
// characters come out equal.
std::string JSTree::clean(const std::string &text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    // Plain ASCII ranges do not depend on the locale, and they drop every byte of a multi-byte
    // UTF-8 character, leaving no broken halves.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit || c == '.' || c == '_' || c == ' ' || c == '\t') {
      kept += c;
    }
  }
  return kept;
}

void JSTree::addRoot(const JSTreeNode &node) {
  // The cleaned id is stored, so that children name their parent exactly as it is written into the
  // data.
  current_parent_ = clean(node.id);
  // jsTree takes the parent "#" as the top of the tree. Only id and text are used for a root; its
  // description, bold and selected settings have no effect.
  node_data_ += "{'id' : '" + current_parent_ +
                "' , 'parent' : '#' , 'text' : '" + clean(node.text) + "' } ,";
}

void JSTree::addChild(const JSTreeNode &node, const std::string &parent_id) {
  // Cleaning an already cleaned parent id changes nothing, so both overloads can come through
  // here. The one-argument form needs an earlier addRoot(), since the current parent is empty
  // until then.
  node_data_ += "{'id' : '" + clean(node.id) + "' , 'parent' : '" +
                clean(parent_id) + "' , 'text' : '";
  const std::string text = clean(node.text);
  if (!node.description.empty()) {
    const std::string description = clean(node.description);
    // The bold tags are added after cleaning, which would strip them, and enclose the text but not
    // the description: "<b>Disk</b> - full".
    node_data_ += node.bold ? "<b>" + text + "</b> - " + description + "' ,"
                            : text + " - " + description + "' ,";
  } else {
    node_data_ += node.bold ? "<b>" + text + "</b>' , " : text + "' , ";
  }
  node_data_ += node.selected ? " 'state' : { 'selected' : true } } ,"
                              : " 'state' : { 'selected' : false } } ,";
}

std::string JSTree::render() const {
  std::string plugins = "'search'";
  if (sort_) {
    plugins += ", 'sort'";
  }
  if (checkbox_) {
    plugins += ", 'checkbox'";
  }
  if (wholerow_) {
    plugins += ", 'wholerow'";
  }
  Template control{std::string(kTreeControl)};
  // The bracket closes a copy, so entries can still be added after a rendering. Each entry ends in
  // a comma; a JavaScript array literal allows the last one, but a strict JSON parser would reject
  // it along with the single quotes. Without entries the result is "[]".
  control.set("JSTREE_JSON", node_data_ + "]", Template::kOneRendering);
  control.set("JSTREE_ID", name_, Template::kOneRendering);
  // The script writes this text directly before the number of selected leaves: with the tag
  // "Selected: " and three leaves the label reads "Selected: 3".
  control.set("LINE_TAG", line_tag_, Template::kOneRendering);
  control.set("JSTREE_FILTER", filter_, Template::kOneRendering);
  control.set("PLUGINS", plugins, Template::kOneRendering);
  control.set("TEXTAREA_DISABLED", text_area_disabled_ ? "disabled" : "",
              Template::kOneRendering);
  return control.render();
}

} // namespace Vexlo
