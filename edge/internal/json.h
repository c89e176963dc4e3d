#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace edge::internal::json {

// Appends `text` as a JSON string literal. Quotation mark and backslash get a
// backslash; \b \f \n \r \t stand for those controls; other bytes below 0x20 and
// "<", ">", "&" become \u00xx (lower-case hex); U+2028 and U+2029 become \u2028 and
// \u2029; each byte that is not part of valid UTF-8 becomes \ufffd; everything else
// is copied unchanged.
void appendString(std::string& out, std::string_view text);

// `text` as a JSON string literal (see appendString).
std::string quoteString(std::string_view text);

// Compact JSON (no blanks) built front to back; the one place for the punctuation.
// Texts go through appendString.
class CompactJson {
 public:
  // Starts the member `name`; its value follows.
  CompactJson& name(std::string_view name) {
    separate();
    appendString(out_, name);
    out_ += ':';
    afterOpening_ = true;
    return *this;
  }
  void text(std::string_view text) {
    separate();
    appendString(out_, text);
  }
  void number(std::uint64_t number) {
    separate();
    out_ += std::to_string(number);
  }
  // An object or array whose members or items `body` writes.
  template <typename Body>
  void object(Body body) {
    enclose('{', '}', body);
  }
  template <typename Body>
  void array(Body body) {
    enclose('[', ']', body);
  }

  std::string take() && { return std::move(out_); }

 private:
  // A comma before every value or member but the first in its object or array.
  void separate() {
    if (!afterOpening_) out_ += ',';
    afterOpening_ = false;
  }
  template <typename Body>
  void enclose(char open, char close, Body& body) {
    separate();
    out_ += open;
    afterOpening_ = true;
    body();
    out_ += close;
    afterOpening_ = false;
  }

  std::string out_;
  bool afterOpening_ = true;
};

}  // namespace edge::internal::json
