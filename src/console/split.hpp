#pragma once
// The words of one console command line, split the way a POSIX shell splits a simple command
// (without expansions):
//  - runs of spaces, tabs and line feeds separate words; a carriage return is an ordinary character;
//  - a '#' that would begin a word begins a comment that runs to the end of the line;
//  - between single quotes every character is literal;
//  - between double quotes a backslash escapes only '"', '$', '`' and '\', a backslash before a
//    line feed removes both, and any other backslash stays together with the character after it;
//  - outside quotes a backslash makes the next character literal, and a backslash before a line
//    feed removes both (joining the text around it, as a line continuation does; alone it makes no
//    word);
//  - quoted and unquoted pieces that touch form one word, so '' alone is one empty word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::console {

// None when a quote is not closed or the text ends in a backslash.
std::optional<std::vector<std::string>> split_words(std::string_view line);

}  // namespace tovek::console
