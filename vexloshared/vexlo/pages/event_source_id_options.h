// vexlo/pages/event_source_id_options.h
//
// The parts of the destinations page's event options that work on a posted
// form: choosing the check of the event-source-id input by the posted kind, and
// reading the kind, text and check message back after a refused post. And the
// script-text form of a value the page's script receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexlo {

class Form;  // vexlo/web/form.h

// Gives EventSourceIdInput the check of the posted kind: kind 0 empties it,
// kind 2 checks a registry path, any other kind (a kind that is no number
// included: the type field refuses it itself) checks a free text. Logs at ERROR
// when the form lacks either field.
void updateValidatorEventSourceIdInput(Form& form);

// The kind, text and check message of a posted form (kind 0 and empty texts
// when the form lacks the fields or the kind is no number, logged at ERROR).
// The message is the input check's text up to its first colon, followed by ".".
void updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& text,
                                  std::string& message);

// `text` as a double-quoted JavaScript string literal that is safe inside a
// <script> element: backslash, quotes, "<", ">", "&", control characters and
// U+2028/U+2029 are escaped, so no value can end the string or the element. The
// script reads back the very text.
std::string javascriptStringLiteral(std::string_view text);

}  // namespace Vexlo
