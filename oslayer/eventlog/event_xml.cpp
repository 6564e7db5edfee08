// Event XML through expat: no namespace processing (prefixes and xmlns attributes are kept as
// written), no document type declarations (refused, so no entity can expand), bounded size and
// depth, and the tree built without recursion in the parser's callbacks.
#include "oslayer/eventlog/event_xml.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>

namespace oslayer::eventlog {
namespace {

// Drops a namespace prefix: "ns:Event" and "Event" both give "Event". As expat runs without
// namespace processing, this is what lets prefixed documents match the plain names the readers
// look for.
std::string_view localName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The four characters are the ones XML counts as white space. Empty text is blank too.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The state the expat callbacks share through the user-data pointer. parseWith() fills it in
// before the first byte is parsed and reads `error` afterwards.
struct Builder {
  // Borrowed: parseWith() owns the parser and frees it.
  XML_Parser parser = nullptr;
  // Raw pointers into the `children` vectors of the tree. They stay valid because new nodes are
  // added only to the innermost open element, whose existing children are all closed, so a
  // reallocation there moves no node that is still listed here.
  std::vector<XmlNode*> open;  // the elements being filled, innermost last
  XmlNode* root = nullptr;
  // Tells "before the root" from "after the root", as `open` is empty in both cases.
  bool has_root = false;
  std::string error;
  // When set, each complete element below the root (or below an <Events> element there) is
  // handed over and dropped, so that a file of many documents is never held as one tree.
  std::function<bool(const XmlNode&, std::string&)> on_document;

  // Ends the parse for good (XML_FALSE: not resumable). Only the first reason is kept, as expat
  // can still call a handler after the stop and a later message would hide the real cause.
  void stop(std::string why) {
    if (error.empty()) {
      error = std::move(why);
    }
    XML_StopParser(parser, XML_FALSE);
  }
};

// Adds the element to the tree and makes it the innermost open one. The depth check comes before
// the push, so at most kMaxXmlDepth elements are ever open. In a file of many documents the
// wrapping root uses up one of these levels, and an <Events> element another.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& builder = *static_cast<Builder*>(data);
  if (builder.open.size() >= kMaxXmlDepth) {
    builder.stop("elements nested deeper than " + std::to_string(kMaxXmlDepth));
    return;
  }
  XmlNode* node = nullptr;
  if (builder.open.empty()) {
    if (builder.has_root) {
      builder.stop("more than one root element");
      return;
    }
    builder.has_root = true;
    node = builder.root;
  } else {
    node = &builder.open.back()->children.emplace_back();
  }
  node->name = name;
  // expat passes the attributes as one flat array, name and value in turn, ended by a null
  // pointer: hence the step of 2.
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    node->attributes.emplace_back(attributes[i], attributes[i + 1]);
  }
  builder.open.push_back(node);
}

bool isDocumentLevel(const Builder& builder) {
  // After the pop: the node's parent is the root, or an <Events> element right below it.
  return builder.open.size() == 1 ||
         (builder.open.size() == 2 && localName(builder.open[1]->name) == "Events");
}

// Closes the innermost element. With on_document set, a complete document is handed over here and
// removed from the tree; otherwise the element stays in its parent.
void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& builder = *static_cast<Builder*>(data);
  // expat can still deliver an end after the parser was stopped, also for an element that onStart
  // refused and never pushed. The tree is of no use by then, but an empty stack must not be
  // popped.
  if (builder.open.empty()) {
    return;
  }
  // The pointer outlives the pop: the node itself lives in its parent's `children`, or is the
  // caller's root.
  XmlNode* node = builder.open.back();
  builder.open.pop_back();
  if (builder.on_document && !builder.open.empty() && isDocumentLevel(builder) &&
      localName(node->name) != "Events") {
    std::string why;
    if (!builder.on_document(*node, why)) {
      builder.stop(why);
      return;
    }
    // The node is its parent's last child, as nothing could be added to the parent while the node
    // was open. Removing it frees the document before the next one is read, and `node` dangles
    // from here on.
    builder.open.back()->children.pop_back();
    return;
  }
  // The compact form: whitespace-only text beside elements is layout, not content.
  const bool has_elements = std::any_of(node->children.begin(), node->children.end(),
                                        [](const XmlNode& child) { return !child.isText(); });
  // This can be decided only at the end of the element, when all its children are known. An
  // element without child elements keeps its blank text, so <Data>  </Data> does not lose its two
  // spaces.
  if (has_elements) {
    std::erase_if(node->children,
                  [](const XmlNode& child) { return child.isText() && isBlank(child.text); });
  }
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& builder = *static_cast<Builder*>(data);
  if (builder.open.empty()) {
    return;
  }
  // Between documents only layout is allowed, such as the line break after </Event>. It is dropped
  // at once instead of being collected in the container element, which would grow with the file.
  if (builder.on_document && isDocumentLevel(builder)) {
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (!isBlank(piece)) {
      builder.stop("text outside an event: '" + std::string(piece.substr(0, 40)) + "'");
    }
    return;
  }
  auto& children = builder.open.back()->children;
  // expat may deliver one run of text in several calls, for instance around a line break, a
  // character reference or the end of a slice. Joining the pieces keeps "a&amp;b" one text node
  // instead of three.
  if (children.empty() || !children.back().isText()) {
    children.emplace_back();
  }
  children.back().text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->stop("a document type declaration is not allowed");
}

// Entity declarations can stand only inside a document type declaration, so onDoctype has normally
// stopped the parser before one is seen.
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(data)->stop("entity declarations are not allowed");
}

// Drawn once, on first use; the initialisation of a local static is safe when several threads
// parse at the same time. When getrandom() fails or gives fewer bytes than asked for,
// std::random_device supplies the value.
unsigned long processHashSalt() {
  static const unsigned long salt = [] {
    unsigned long value = 0;
    while (value == 0) {  // 0 would make expat draw one of its own
      if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<unsigned long>(std::random_device{}());
      }
    }
    return value;
  }();
  return salt;
}

// Escapes what a parser would otherwise change or misread. A literal carriage return is read back
// as a line feed, so it becomes a character reference everywhere. Line feeds and tabs survive in
// text, but in an attribute they would be read back as spaces, so they are escaped there only. The
// apostrophe matters in attributes because writeNode() puts their values between apostrophes.
void appendEscapedText(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += attribute ? "&apos;" : "'";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
        out += attribute ? "&#xA;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#x9;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

// Writes the tree in document order with a stack of its own. Each frame remembers an element whose
// start tag is out and the child to write next.
void writeNode(std::string& out, const XmlNode& root) {
  // Iterative: a tree from outside is bounded in depth, but the writer needs no recursion at all.
  struct Frame {
    const XmlNode* node;
    std::size_t next_child;
  };
  std::vector<Frame> stack;
  // Text and elements without children are written completely here. Only an element with children
  // goes on the stack, since only that needs its end tag later. <Data></Data> therefore comes out
  // as <Data/>.
  auto open = [&](const XmlNode& node) {
    if (node.isText()) {
      appendEscapedText(out, node.text, false);
      return;
    }
    out += '<';
    out += node.name;
    for (const auto& [name, value] : node.attributes) {
      out += ' ';
      out += name;
      out += "='";
      appendEscapedText(out, value, true);
      out += '\'';
    }
    if (node.children.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    stack.push_back({&node, 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child == frame.node->children.size()) {
      out += "</";
      out += frame.node->name;
      out += '>';
      stack.pop_back();
      continue;
    }
    // `child` refers into the tree, not into the stack, and the index is moved on before the call.
    // Both matter because open() may push a frame and reallocate the stack, after which `frame`
    // must not be used.
    const XmlNode& child = frame.node->children[frame.next_child++];
    open(child);
  }
}

// Reads an unsigned decimal or 0x number that must fill the whole text: blanks, signs and trailing
// characters are refused, and so is a value too large for T. For an 8-bit T "255" and "0xff" give
// 255, while "256" fails.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads an optional number of element `name` under System into `target`.
template <typename T>
bool readNumber(const XmlNode& system, std::string_view name, std::optional<T>& target,
                std::string& error) {
  // An absent element is no error and leaves `target` without a value, so callers that need the
  // number must check for that themselves. An element that is there but empty fails, as "" is no
  // number.
  const XmlNode* node = system.child(name);
  if (node == nullptr) {
    return true;
  }
  T value{};
  const std::string text = node->innerText();
  if (!parseNumber(text, value)) {
    error = "System/" + std::string(name) + " '" + text + "' is not a number in range";
    return false;
  }
  target = value;
  return true;
}

// The counterpart of readNumber() for an attribute; `path` serves only the message. A Qualifiers
// value of 70000 does not fit 16 bits and gives "System/EventID/@Qualifiers '70000' is not a
// number in range".
template <typename T>
bool readAttributeNumber(const XmlNode& node, std::string_view path, std::string_view attribute,
                         std::optional<T>& target, std::string& error) {
  const std::string* text = node.attribute(attribute);
  if (text == nullptr) {
    return true;
  }
  T value{};
  if (!parseNumber(*text, value)) {
    error = std::string(path) + "/@" + std::string(attribute) + " '" + *text +
            "' is not a number in range";
    return false;
  }
  target = value;
  return true;
}

// Two digits of either case make one byte: "4a4B" gives 0x4A 0x4B. Empty input gives no bytes and
// succeeds. After a failure at a bad digit `bytes` holds the part decoded so far.
bool decodeHex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // The end is compared as well because from_chars stops quietly at the first character that is
    // no digit: "4G" would otherwise pass as 4.
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return false;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return true;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Read as unsigned char: a plain char may be signed, and a byte such as 0xE9 would then give a
  // negative table index. Here 0xE9 gives digits 14 and 9, "E9".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// Empty text adds no text node, so the element has no children and is written as an empty tag such
// as <Channel/>.
XmlNode element(std::string name, std::string text = {}) {
  XmlNode node;
  node.name = std::move(name);
  if (!text.empty()) {
    XmlNode text_node;
    text_node.text = std::move(text);
    node.children.push_back(std::move(text_node));
  }
  return node;
}

// The platform's order of System's children; EventRecordID goes after the ones before it.
constexpr std::string_view kSystemOrder[] = {"Provider", "EventID",  "Version",
                                             "Level",    "Task",     "Opcode",
                                             "Keywords", "TimeCreated", "EventRecordID"};

}  // namespace

// Gives the first match in document order, prefix ignored. The pointer refers into `children` and
// is lost when that vector changes.
const XmlNode* XmlNode::child(std::string_view local_name) const {
  for (const auto& node : children) {
    if (!node.isText() && localName(node.name) == local_name) {
      return &node;
    }
  }
  return nullptr;
}

const std::string* XmlNode::attribute(std::string_view attr_name) const {
  for (const auto& [name, value] : attributes) {
    if (localName(name) == attr_name) {
      return &value;
    }
  }
  return nullptr;
}

// Joins the element's own text only, not that of elements below it: <a>x<b>y</b>z</a> gives "xz".
std::string XmlNode::innerText() const {
  std::string text;
  for (const auto& node : children) {
    if (node.isText()) {
      text += node.text;
    }
  }
  return text;
}

// Parses `pieces` as one document, fed to the parser in slices of at most 1 MiB, so that a
// large file is never copied whole.
static bool parseWith(std::initializer_list<std::string_view> pieces, XmlNode& root,
                      std::string& error, std::size_t max_bytes,
                      std::function<bool(const XmlNode&, std::string&)> on_document) {
  // A slice also has to fit the int length XML_Parse takes, which a whole piece need not.
  constexpr std::size_t kSlice = 1024 * 1024;
  std::size_t total = 0;
  for (const auto piece : pieces) {
    total += piece.size();
  }
  // Checked over the sum of all pieces before a parser is created, so a document that is too large
  // costs nothing.
  if (total > max_bytes) {
    error = "the document is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  // Clears what a reused node held. After a failure `root` holds the part of the tree built up to
  // that point.
  root = XmlNode{};
  Builder builder;
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                       &XML_ParserFree);
  if (!parser) {
    error = "out of memory";
    return false;
  }
  // One salt for the parser's hash tables per process instead of one per parser: each fresh
  // salt costs a getrandom() call, and the stand-in parses documents per record. A salt the
  // outside cannot see still keeps crafted names from colliding.
  XML_SetHashSalt(parser.get(), processHashSalt());
  builder.parser = parser.get();
  builder.root = &root;
  builder.on_document = std::move(on_document);
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  auto result = XML_STATUS_OK;
  // Slices may cut through a tag or a UTF-8 character: expat keeps the unfinished bytes until the
  // next call. The pieces count as one document, so a tag opened in the first may be closed in the
  // last.
  for (auto piece : pieces) {
    while (result == XML_STATUS_OK && !piece.empty()) {
      const auto slice = piece.substr(0, kSlice);
      piece.remove_prefix(slice.size());
      result = XML_Parse(parser.get(), slice.data(), static_cast<int>(slice.size()), XML_FALSE);
    }
  }
  // The empty final call tells expat that the input is over. Without it a document that breaks
  // off, such as "<Event>" alone, would pass as well-formed.
  if (result == XML_STATUS_OK) {
    result = XML_Parse(parser.get(), "", 0, XML_TRUE);
  }
  // Looked at first: after stop() expat itself reports only that parsing was aborted, while the
  // builder knows the reason.
  if (!builder.error.empty()) {
    error = builder.error;
    return false;
  }
  if (result != XML_STATUS_OK) {
    error = "line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
            XML_ErrorString(XML_GetErrorCode(parser.get()));
    return false;
  }
  return true;
}

bool parseXml(std::string_view document, XmlNode& root, std::string& error,
              std::size_t max_bytes) {
  return parseWith({document}, root, error, max_bytes, nullptr);
}

void appendXmlEscaped(std::string& out, std::string_view text, bool attribute) {
  appendEscapedText(out, text, attribute);
}

std::string writeXml(const XmlNode& node) {
  std::string out;
  writeNode(out, node);
  return out;
}

// Fills a record from an <Event> tree. Required are System, Provider/@Name, EventID and
// TimeCreated/@SystemTime. Other parts may be absent, but a number that is present must be valid.
// After a failure `record` is only partly filled.
bool readEventNode(const XmlNode& event, EventRecord& record, std::string& error) {
  record = EventRecord{};
  if (localName(event.name) != "Event") {
    error = "the root element is <" + event.name + ">, not <Event>";
    return false;
  }
  const XmlNode* system = event.child("System");
  if (system == nullptr) {
    error = "no System element";
    return false;
  }
  const XmlNode* provider = system->child("Provider");
  const std::string* provider_name = provider ? provider->attribute("Name") : nullptr;
  if (provider_name == nullptr) {
    error = "no System/Provider/@Name";
    return false;
  }
  record.provider_name = *provider_name;
  if (const auto* guid = provider->attribute("Guid")) {
    record.provider_guid = *guid;
  }
  if (const auto* source = provider->attribute("EventSourceName")) {
    record.event_source_name = *source;
  }
  std::optional<std::uint16_t> event_id;
  if (!readNumber(*system, "EventID", event_id, error)) {
    return false;
  }
  // readNumber() reports success for an absent element, so a missing EventID shows only here.
  if (!event_id) {
    error = "no System/EventID";
    return false;
  }
  record.event_id = *event_id;
  if (const XmlNode* id_node = system->child("EventID")) {
    if (!readAttributeNumber(*id_node, "System/EventID", "Qualifiers", record.qualifiers, error)) {
      return false;
    }
  }
  std::optional<std::uint64_t> record_id;
  if (!readNumber(*system, "Version", record.version, error) ||
      !readNumber(*system, "Level", record.level, error) ||
      !readNumber(*system, "Task", record.task, error) ||
      !readNumber(*system, "Opcode", record.opcode, error) ||
      !readNumber(*system, "Keywords", record.keywords, error) ||
      !readNumber(*system, "EventRecordID", record_id, error)) {
    return false;
  }
  // 0 stands for "no id in the XML".
  record.record_id = record_id.value_or(0);
  if (const XmlNode* created = system->child("TimeCreated")) {
    if (const auto* text = created->attribute("SystemTime")) {
      const auto time = parseSystemTime(*text);
      if (!time) {
        error = "System/TimeCreated/@SystemTime '" + *text + "' is not a time";
        return false;
      }
      record.time_created = *time;
    }
  }
  // 0 is the mark for a missing time, whether the element or only its attribute is absent.
  if (record.time_created == 0) {
    error = "no System/TimeCreated/@SystemTime";
    return false;
  }
  if (const XmlNode* execution = system->child("Execution")) {
    if (!readAttributeNumber(*execution, "System/Execution", "ProcessID", record.process_id,
                             error) ||
        !readAttributeNumber(*execution, "System/Execution", "ThreadID", record.thread_id,
                             error)) {
      return false;
    }
  }
  if (const XmlNode* channel = system->child("Channel")) {
    record.channel = channel->innerText();
  }
  if (const XmlNode* computer = system->child("Computer")) {
    record.computer = computer->innerText();
  }
  if (const XmlNode* security = system->child("Security")) {
    if (const auto* sid = security->attribute("UserID")) {
      record.user_sid = *sid;
    }
  }
  if (const XmlNode* data = event.child("EventData")) {
    record.has_event_data = true;
    // Data values keep their document order, which the inserts of unnamed values depend on. Child
    // elements other than Data and Binary are passed over here but remain in the XML written
    // below.
    for (const auto& node : data->children) {
      if (node.isText()) {
        continue;
      }
      const auto name = localName(node.name);
      if (name == "Data") {
        EventDataValue value;
        if (const auto* data_name = node.attribute("Name")) {
          value.name = *data_name;
        }
        value.value = node.innerText();
        record.event_data.push_back(std::move(value));
      } else if (name == "Binary") {
        if (!decodeHex(node.innerText(), record.binary_data)) {
          error = "EventData/Binary is not hexadecimal";
          return false;
        }
      }
    }
  }
  if (const XmlNode* user_data = event.child("UserData")) {
    // Only the first child element is taken; text beside it is ignored.
    for (const auto& node : user_data->children) {
      if (!node.isText()) {
        record.user_data_xml = writeXml(node);
        break;
      }
    }
  }
  // The XML is written anew from the tree, not copied from the input, so the spelling may differ
  // while the content is the same: Name="a" becomes Name='a'.
  record.xml = writeXml(event);
  return true;
}

bool readEventXml(std::string_view document, EventRecord& record, std::string& error) {
  XmlNode root;
  return parseXml(document, root, error) && readEventNode(root, record, error);
}

// Reads a file of events, each checked and turned into a record by `take` as soon as its end tag
// is parsed. One bad event fails the whole file.
bool readEventXmlDocuments(std::string_view text, std::vector<EventRecord>& records,
                           std::string& error) {
  if (text.size() > kMaxEventFileBytes) {
    error = "the file is larger than " + std::to_string(kMaxEventFileBytes) + " bytes";
    return false;
  }
  // Documents one after another have no single root: read them inside one of our own. A
  // declaration or byte-order mark may only stand at the very beginning.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  // The declaration is cut off because the text ends up behind the wrapper's start tag, where XML
  // does not allow one. Anything between it and the first event stays and is checked by onText().
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text.substr(first).starts_with("<?xml")) {
    const auto end = text.find("?>", first);
    if (end == std::string_view::npos) {
      error = "unterminated XML declaration";
      return false;
    }
    text.remove_prefix(end + 2);
  }
  // Collected apart from `records`, which is replaced only after the whole text was read, so the
  // caller's list is untouched on failure.
  std::vector<EventRecord> found;
  auto take = [&](const XmlNode& node, std::string& why) {
    EventRecord record;
    if (!readEventNode(node, record, why)) {
      // Events are counted from 1 for the message: with two records already found, the failing one
      // is "event 3".
      why = "event " + std::to_string(found.size() + 1) + ": " + why;
      return false;
    }
    if (record.xml.size() > kMaxEventXmlBytes) {
      why = "event " + std::to_string(found.size() + 1) + " is larger than " +
            std::to_string(kMaxEventXmlBytes) + " bytes";
      return false;
    }
    found.push_back(std::move(record));
    return true;
  };
  XmlNode root;
  // The 64 bytes on top make room for the two wrapper tags (14 and 15 bytes), so a text of exactly
  // kMaxEventFileBytes still passes. The start tag holds no line break and so does not shift the
  // line numbers in expat's messages.
  if (!parseWith({"<vexlo-events>", text, "</vexlo-events>"}, root, error,
                 kMaxEventFileBytes + 64, take)) {
    return false;
  }
  records = std::move(found);
  return true;
}

// The reverse of readEventNode(), built from the fields alone: record.xml is not looked at.
// Optional properties without a value get no element.
std::string buildEventXml(const EventRecord& record) {
  XmlNode event = element("Event");
  event.attributes.emplace_back("xmlns", "http://schemas.microsoft.com/win/2004/08/events/event");
  // This refers into event.children, so System must be complete before UserData or EventData is
  // added to the event: that push may reallocate the vector and leave the reference dangling.
  XmlNode& system = event.children.emplace_back(element("System"));
  XmlNode provider = element("Provider");
  provider.attributes.emplace_back("Name", record.provider_name);
  if (!record.provider_guid.empty()) {
    provider.attributes.emplace_back("Guid", record.provider_guid);
  }
  if (!record.event_source_name.empty()) {
    provider.attributes.emplace_back("EventSourceName", record.event_source_name);
  }
  system.children.push_back(std::move(provider));
  XmlNode event_id = element("EventID", std::to_string(record.event_id));
  if (record.qualifiers) {
    event_id.attributes.emplace_back("Qualifiers", std::to_string(*record.qualifiers));
  }
  system.children.push_back(std::move(event_id));
  if (record.version) {
    system.children.push_back(element("Version", std::to_string(*record.version)));
  }
  if (record.level) {
    system.children.push_back(element("Level", std::to_string(*record.level)));
  }
  if (record.task) {
    system.children.push_back(element("Task", std::to_string(*record.task)));
  }
  if (record.opcode) {
    system.children.push_back(element("Opcode", std::to_string(*record.opcode)));
  }
  // Written in hexadecimal, which parseNumber() recognises by the 0x. The longest form takes 18
  // characters and the NUL, which fits the buffer.
  if (record.keywords) {
    char hex[24];
    std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(*record.keywords));
    system.children.push_back(element("Keywords", hex));
  }
  XmlNode created = element("TimeCreated");
  created.attributes.emplace_back("SystemTime", formatSystemTime(record.time_created));
  system.children.push_back(std::move(created));
  // Written even while the id is still 0, which gives setXmlRecordId() an element whose text it
  // can replace without parsing the document.
  system.children.push_back(element("EventRecordID", std::to_string(record.record_id)));
  system.children.push_back(element("Correlation"));
  // One known id is enough for the element; the other is then written as 0 and reads back as 0,
  // not as absent.
  if (record.process_id || record.thread_id) {
    XmlNode execution = element("Execution");
    execution.attributes.emplace_back("ProcessID", std::to_string(record.process_id.value_or(0)));
    execution.attributes.emplace_back("ThreadID", std::to_string(record.thread_id.value_or(0)));
    system.children.push_back(std::move(execution));
  }
  system.children.push_back(element("Channel", record.channel));
  system.children.push_back(element("Computer", record.computer));
  XmlNode security = element("Security");
  if (!record.user_sid.empty()) {
    security.attributes.emplace_back("UserID", record.user_sid);
  }
  system.children.push_back(std::move(security));
  // User data takes precedence: when it is present, event data and binary data are not written. It
  // is parsed rather than pasted in, so ill-formed text cannot break the event around it; UserData
  // then stays empty.
  if (!record.user_data_xml.empty()) {
    XmlNode user_data = element("UserData");
    XmlNode inner;
    std::string ignored;
    if (parseXml(record.user_data_xml, inner, ignored)) {
      user_data.children.push_back(std::move(inner));
    }
    event.children.push_back(std::move(user_data));
  } else if (record.has_event_data || !record.event_data.empty() || !record.binary_data.empty()) {
    XmlNode data = element("EventData");
    for (const auto& value : record.event_data) {
      XmlNode item = element("Data", value.value);
      if (value.name) {
        item.attributes.emplace_back("Name", *value.name);
      }
      data.children.push_back(std::move(item));
    }
    if (!record.binary_data.empty()) {
      data.children.push_back(element("Binary", encodeHex(record.binary_data)));
    }
    event.children.push_back(std::move(data));
  }
  return writeXml(event);
}

// Puts a record id into an event's XML. The quick way edits the string in place; whatever does not
// fit its conditions is parsed and written anew. On false `xml` is unchanged.
bool setXmlRecordId(std::string& xml, std::uint64_t record_id) {
  // Compact documents name the element once, without prefix or attributes: replace its text.
  constexpr std::string_view kOpen = "<EventRecordID>";
  constexpr std::string_view kClose = "</EventRecordID>";
  const auto open = xml.find(kOpen);
  if (open != std::string::npos && xml.find(kOpen, open + 1) == std::string::npos &&
      xml.starts_with("<Event")) {
    const auto start = open + kOpen.size();
    const auto end = xml.find(kClose, start);
    // The first character after the start tag that is no digit must be the end tag itself, so the
    // element holds digits or nothing. With "12" between the tags the search stops two characters
    // on, exactly at `end`.
    if (end != std::string::npos &&
        xml.find_first_not_of("0123456789", start) == end) {
      xml.replace(start, end - start, std::to_string(record_id));
      return true;
    }
  }
  XmlNode event;
  std::string error;
  if (!parseXml(xml, event, error) || localName(event.name) != "Event") {
    return false;
  }
  auto system = std::find_if(event.children.begin(), event.children.end(), [](const XmlNode& n) {
    return !n.isText() && localName(n.name) == "System";
  });
  if (system == event.children.end()) {
    return false;
  }
  auto& children = system->children;
  const auto existing = std::find_if(children.begin(), children.end(), [](const XmlNode& n) {
    return !n.isText() && localName(n.name) == "EventRecordID";
  });
  XmlNode id = element("EventRecordID", std::to_string(record_id));
  if (existing != children.end()) {
    // Keeps the prefix the document uses, so the new element stays in the same namespace as the
    // old one.
    id.name = existing->name;
    *existing = std::move(id);
  } else {
    // After the last element that comes before it in the platform's order.
    auto position = children.begin();
    // Ends one past the last child that kSystemOrder lists. With Provider, EventID, Channel the id
    // goes between EventID and Channel; when none of the listed elements is there it goes first.
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (!it->isText() && std::find(std::begin(kSystemOrder), std::end(kSystemOrder),
                                     localName(it->name)) != std::end(kSystemOrder)) {
        position = it + 1;
      }
    }
    children.insert(position, std::move(id));
  }
  xml = writeXml(event);
  return true;
}

// Writes UTC with seven fraction digits, one per 100 ns step: 5000000 units past a full second
// give ".5000000". A time before 1970 is written as the start of 1970, as the unsigned subtraction
// would wrap.
std::string formatSystemTime(std::uint64_t file_time) {
  const std::uint64_t units = file_time >= kFileTimeUnixEpoch ? file_time - kFileTimeUnixEpoch : 0;
  const std::time_t seconds = static_cast<std::time_t>(units / 10000000ULL);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%07lluZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec, static_cast<unsigned long long>(units % 10000000ULL));
  return text;
}

// Accepts a date alone, taken as midnight, or a date and time with an optional fraction and an
// optional Z. The result counts as UTC with or without the Z.
std::optional<std::uint64_t> parseSystemTime(std::string_view text) {
  auto number = [&](std::size_t pos, std::size_t length, int& value) {
    if (pos + length > text.size()) {
      return false;
    }
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + length, value);
    return ec == std::errc() && end == text.data() + pos + length;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(0, 4, year) || text.size() < 10 || text[4] != '-' || !number(5, 2, month) ||
      text[7] != '-' || !number(8, 2, day)) {
    return std::nullopt;
  }
  std::uint64_t fraction = 0;
  if (text.size() > 10) {
    if (text.size() < 19 || text[10] != 'T' || !number(11, 2, hour) || text[13] != ':' ||
        !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second)) {
      return std::nullopt;
    }
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t digits = 0;
      // Up to nine digits are accepted, but only the first seven count, as a FILETIME unit is 100
      // ns: ".123456789" gives 1234567. Shorter fractions are filled up below, so ".5" gives
      // 5000000.
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (digits < 7) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        }
        ++digits;
        ++pos;
      }
      if (digits == 0 || digits > 9) {
        return std::nullopt;
      }
      for (; digits < 7; ++digits) {
        fraction *= 10;
      }
    }
    if (pos < text.size() && text[pos] == 'Z') {
      ++pos;
    }
    if (pos != text.size()) {
      return std::nullopt;
    }
  }
  // Second 60 is let through for leap seconds; timegm() carries it into the next minute, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (year < 1601 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // A day the month does not have (31 February) is refused, not carried into the next month.
  static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::time_t seconds = timegm(&parts);
  // Moves the count of seconds from 1970 to 1601: the constant divided by ten million is
  // 11644473600 seconds. Years from 1601 to 1969 have negative `seconds`, hence the signed sum.
  const auto since_1601 =
      static_cast<std::int64_t>(seconds) + static_cast<std::int64_t>(kFileTimeUnixEpoch / 10000000);
  if (since_1601 < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(since_1601) * 10000000ULL + fraction;
}

// Splits a path such as Event/EventData/Data[@Name='x'] or Event/System/Provider/@Name into steps.
// On false `path` may hold the steps read before the bad one.
bool parseXmlPath(std::string_view text, XmlPath& path) {
  path.clear();
  std::size_t pos = 0;
  // The comparison includes the end of the text so that a trailing "/" yields one more, empty
  // step, which the name check refuses. Empty text is refused the same way.
  while (pos <= text.size()) {
    const auto end = text.find('/', pos);
    std::string_view step_text =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    XmlPathStep step;
    if (step_text.starts_with("@")) {
      if (end != std::string_view::npos || step_text.size() < 2) {
        return false;  // an attribute step ends the path
      }
      step.is_attribute = true;
      step.name = step_text.substr(1);
    } else {
      const auto bracket = step_text.find('[');
      step.name = step_text.substr(0, bracket);
      if (bracket != std::string_view::npos) {
        if (!step_text.ends_with("]")) {
          return false;
        }
        std::string_view predicate =
            step_text.substr(bracket + 1, step_text.size() - bracket - 2);
        if (predicate.starts_with("@")) {
          // In @Name='x' the "=" is at 5, so the attribute is the 4 characters from 1 and the
          // value the 1 character from 7 (9 - 5 - 3). The size check ensures there are two quotes,
          // so '' is a valid empty value and a lone quote is not.
          const auto equals = predicate.find('=');
          if (equals == std::string_view::npos || equals < 2 ||
              predicate.size() < equals + 3) {
            return false;
          }
          const char quote = predicate[equals + 1];
          if ((quote != '\'' && quote != '"') || predicate.back() != quote) {
            return false;
          }
          step.predicate_attribute = predicate.substr(1, equals - 1);
          step.predicate_value = predicate.substr(equals + 2, predicate.size() - equals - 3);
        } else if (!parseNumber(predicate, step.position) || step.position == 0) {
          return false;
        }
      }
    }
    if (step.name.empty() || step.name.find_first_of("[]'\" ") != std::string::npos) {
      return false;
    }
    path.push_back(std::move(step));
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  // The first step has to name the root element, so a path cannot start with an attribute.
  return !path.empty() && !path.front().is_attribute;
}

// Gives the text or attribute value the path leads to, or nothing when a step finds no match. An
// element that exists but holds no text gives an empty string, so callers can tell the two apart.
std::optional<std::string> evaluateXmlPath(const XmlNode& root, const XmlPath& path) {
  if (path.empty() || localName(root.name) != path.front().name) {
    return std::nullopt;
  }
  // Each step narrows the set to one element, the first that matches, as the platform does
  // for value paths.
  const XmlNode* current = &root;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const XmlPathStep& step = path[i];
    // parseXmlPath() allows an attribute only as the last step, so returning here skips nothing.
    if (step.is_attribute) {
      const std::string* value = current->attribute(step.name);
      return value ? std::optional<std::string>(*value) : std::nullopt;
    }
    const XmlNode* found = nullptr;
    std::size_t seen = 0;
    for (const auto& node : current->children) {
      if (node.isText() || localName(node.name) != step.name) {
        continue;
      }
      if (!step.predicate_attribute.empty()) {
        const std::string* value = node.attribute(step.predicate_attribute);
        if (value == nullptr || *value != step.predicate_value) {
          continue;
        }
      }
      // Counts only nodes that passed the name and attribute tests. For Data[2] the first Data
      // brings `seen` to 1 and the loop goes on; the second brings it to 2 and is taken. Without a
      // position the first match wins.
      ++seen;
      if (step.position == 0 || seen == step.position) {
        found = &node;
        break;
      }
    }
    if (found == nullptr) {
      return std::nullopt;
    }
    current = found;
  }
  return current->innerText();
}

}  // namespace oslayer::eventlog
