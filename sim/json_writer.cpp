/*
 * Builds one JSON text by appending to a single string, with separate() deciding before each value
 * or opened container whether a comma goes first. Two flags make that decision:
 * first_in_container_ drops the comma just after an opening bracket, and after_key_ drops it once
 * after a key. For example, begin_object, key("a"), value(true), key("b") gives {"a":true,"b":.
 */
#include "sim/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utils.h"

namespace tyrn::sim {

namespace {

// JSON has no non-finite numbers, so those become null; any other value goes through to_chars with
// no format, which writes the shortest text that reads back to the same value.
template <typename Number>
void append_number(std::string& out, Number number) {
  if (!std::isfinite(number)) {
    // JSON has no NaN or infinity.
    out += "null";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

}  // namespace

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_container_) text_ += ',';
  first_in_container_ = false;
}

void JsonWriter::begin_object() {
  separate();
  text_ += '{';
  first_in_container_ = true;
}

void JsonWriter::end_object() {
  text_ += '}';
  // Set to false so that a sibling after the closed container gets its comma; one flag serves
  // every depth, because closing always leaves the parent past its first element.
  first_in_container_ = false;
}

void JsonWriter::begin_array() {
  separate();
  text_ += '[';
  first_in_container_ = true;
}

void JsonWriter::end_array() {
  text_ += ']';
  first_in_container_ = false;
}

void JsonWriter::key(std::string_view name) {
  // Written as an escaped string by value(), which also places any comma before it.
  value(name);
  text_ += ':';
  after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
  separate();
  const core::Bytes bytes(text.begin(), text.end());
  const std::string valid = core::decode_utf8_lossy(bytes);
  text_ += '"';
  for (const char c : valid) {
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          text_ += escaped;
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
}

void JsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
}

void JsonWriter::value(std::uint64_t number) {
  separate();
  text_ += std::to_string(number);
}

void JsonWriter::value(double number) {
  separate();
  append_number(text_, number);
}

void JsonWriter::value(float number) {
  separate();
  append_number(text_, number);
}

void JsonWriter::values(std::span<const float> numbers) {
  begin_array();
  for (const float number : numbers) value(number);
  end_array();
}

void JsonWriter::values(std::span<const double> numbers) {
  begin_array();
  for (const double number : numbers) value(number);
  end_array();
}

}  // namespace tyrn::sim
