#pragma once
// The translated texts of the login and error pages: one table compiled into the program, 17 keys
// in 25 locales, and translate() with its fallback from a regional locale to its language and then
// to English. Sixteen keys are the English text itself; "copyright_one_line" is the footer's
// pattern, whose placeholders "%{Copyright}" and "%{All rights reserved}" copyright_footer fills.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovek::http::templates {

// locale -> key -> value. Locale and key are matched byte for byte.
using TranslationTable = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// The filled table, in the order the locales are added: fr, sv, ja, ca, hu, th, nl, fi, da, zh,
// nb, pl, ru, it, ko, cs, es, en, he, zh-TW, de, ar, pt-BR, tr, sl.
TranslationTable build_translations();
// The locales in that order.
const std::vector<std::string_view>& translation_locales();

// The value of `key` in `locale`, else in the locale cut at its last "-" (trailing "-x" pieces
// dropped), again and again, then in "en"; when no locale has the key: the key for an empty
// locale, else locale + "." + key. Never fails; the table is built on the first call.
std::string translate(std::string_view locale, std::string_view key);

// The page footer in `locale`: "copyright_one_line" with its placeholders filled by the
// translations of "Copyright" and "All rights reserved"; other placeholders stay as written.
std::string copyright_footer(std::string_view locale);

}  // namespace tovek::http::templates
