#include "unescape.h"

#include <cstring>

namespace sorvane {
namespace {

// Replaces every occurrence of `from`, scanning left to right and going on
// right after each replacement.
std::string replace_all(const std::string &text, const char *from, const char *to) {
  const std::size_t from_size = std::strlen(from);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t hit = text.find(from, start); hit != std::string::npos;
       hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from_size;
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

std::string unescape_stored_text(std::string text) {
  if (text.find('\\') != std::string::npos) {
    text = replace_all(text, "\\\"", "\"");
  }
  if (text.find(kQuoteToken) != std::string::npos) {
    text = replace_all(text, kQuoteToken, "\\\"");
  }
  return text;
}

}  // namespace sorvane
