// Builds one line of JSON: objects, arrays, numbers and strings, nothing more.
//
// Threads: a writer builds one line for one caller; nothing is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tyrn::sim {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the current object.
  void key(std::string_view name);

  void value(std::string_view text);  // any bytes; invalid UTF-8 is replaced
  void value(bool flag);
  void value(std::uint64_t number);
  void value(double number);  // shortest text that reads back exactly; null when not finite
  void value(float number);
  void values(std::span<const float> numbers);
  void values(std::span<const double> numbers);

  const std::string& text() const { return text_; }

 private:
  void separate();

  std::string text_;
  bool first_in_container_ = true;
  bool after_key_ = false;
};

}  // namespace tyrn::sim
