// Undoing the storage escaping of a controller script.
#pragma once

#include <string>

namespace sorvane {

// The placeholder that stands for a backslash-quote pair of the script.
constexpr char kQuoteToken[] = "origin_slash_quoate";

// Pass 1: every backslash-quote becomes a quote; pass 2: every token becomes
// backslash-quote. The order matters: the token is restored only after the
// stored quotes are unescaped, so a restored pair is never unescaped again.
std::string unescape_stored_text(std::string text);

}  // namespace sorvane
