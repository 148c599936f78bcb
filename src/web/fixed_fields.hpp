#pragma once
// FixedFields: the fields that every answer of one listener gets besides its own (the framework's
// security fields, the configured ones, the fallback cache policy), fixed when the application is
// prepared, from the hooks that name them, and written by the head writer after the answer's own
// fields. An answer holds only its own fields; the one rule below says how the two meet.
//
// An entry goes out, after the answer's own fields, when the answer has no field of its name.
// When it has: a filling entry leaves the answer's fields of that name as they are (the security
// fields say so in the log), a replacing entry gives the first of them its value (the name as the
// answer spells it) and drops the others. Names compare without regard to ASCII case.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/headers.hpp"

namespace tovek::web {

class FixedFields {
 public:
  // Entries are added in the order of the hooks that name them, each after the others; either
  // call leaves out a field that no head can carry (Headers::writable) and a framing one, which
  // the head writer writes itself (is_framing_field).
  //
  // A filling entry (`warn`: an answer with a field of its name is logged). Nothing changes when
  // an entry of the name is there already.
  void fill(std::string_view name, std::string value, bool warn = false);
  // A replacing entry. An entry of the name that is there already takes the value, keeping its
  // place and spelling, and replaces from then on.
  void replace(std::string_view name, std::string value);

  // The lines of every entry, as append_field_line writes them, in order.
  const std::string& lines() const { return lines_; }

  // One answer's own fields meeting the entries, each field once and in order.
  class Meeting {
   public:
    // On a 101 (`switching`) the entries of the handshake's own fields stay out, as a framing
    // field does from every answer (is_framing_field).
    explicit Meeting(const FixedFields& fixed, bool switching = false);
    // The value with which the answer's next own field goes out (its own or a replacing entry's),
    // or none when it is left out: a later field of a replaced name. `key` is the field_key of
    // its name (Headers::keys).
    const std::string_view* meet(const Header& own, std::uint32_t key);
    // The size of the lines of the entries whose names the answer has no field of, and writing
    // them at `p` (answering where they end).
    std::size_t lines_size() const;
    char* put_lines(char* p) const;
    // Appends those entries as fields.
    void append_fields(std::vector<Header>& out) const;
    // True when those entries hold a Date field.
    bool dated() const;

   private:
    bool held(std::size_t i) const { return i < 64 ? (small_ >> i) & 1 : large_[i - 64]; }
    void hold(std::size_t i);
    const FixedFields& fixed_;
    std::uint64_t small_ = 0;        // the entries whose names the answer holds, by index
    std::unique_ptr<bool[]> large_;  // those past the 64th, when there are more
  };

  // The fields an answer with the fields `own` goes out with: its own as the entries meet them,
  // then the entries whose names it lacks.
  std::vector<Header> applied(const Headers& own) const;

 private:
  struct Entry {
    std::string name, value;
    bool replaces = false;
    bool warns = false;
    std::string_view value_view;   // of `value`, as meet answers it
    std::size_t at = 0, size = 0;  // its line in lines_
  };
  void add(std::string_view name, std::string value, bool replaces, bool warns);
  // The index of the entry named `name`, whose field_key is `key`, or -1.
  int find(std::string_view name, std::uint32_t key) const;

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> keys_;  // field_key of each entry's name
  std::string lines_;
  // Bit min(size, 63) is set for the size of every entry's name, and bit key % 64 for its key:
  // most fields of an answer are known to be none of the entries by these two bits alone.
  std::uint64_t sizes_ = 0;
  std::uint64_t key_bits_ = 0;
  int date_ = -1;  // the Date entry's index, if any
};

}  // namespace tovek::web
