#pragma once
// A request as read: its start line, its header fields and its body, the texts kept in blocks of
// the request's own that never move (the first inside the request itself), so that a request
// whose head fits takes no memory for it beyond its own, and every view of it stays valid for the
// request's life. Includes Beast: only for the web layer's .cpp files and its fuzz target.
//
// The fields answer as the message Beast's parser fills would: a name compares with another
// without regard to ASCII case, a value is kept without the blanks around it, find() answers the
// first field of a name in the order the fields came, and in the order the fields are listed
// (for_each) each comes right after the last one before it of its name. That order is made only
// when it is asked for: a lookup reads the fields as they came.

#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::web {

// Texts that live as long as their arena, copied into blocks that never move.
class RequestArena {
 public:
  RequestArena() {}  // the first block is left as it is until written
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  std::string_view copy(std::string_view text);

 private:
  static constexpr std::size_t kFirst = 1024;
  char first_[kFirst];
  char* at_ = first_;
  char* end_ = first_ + kFirst;
  std::vector<std::unique_ptr<char[]>> more_;
};

class RequestMessage {
 public:
  using FieldName = boost::beast::http::field;
  struct Field {
    FieldName name;               // field::unknown for a name Beast does not know
    std::string_view name_string;  // as sent
    std::string_view value;
  };

  RequestMessage() = default;
  RequestMessage(const RequestMessage&) = delete;
  RequestMessage& operator=(const RequestMessage&) = delete;

  std::string_view method_string() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  void start(std::string_view method, std::string_view target, unsigned version);
  void set_target(std::string_view target) { target_ = arena_.copy(target); }

  // A field as the parser found it (`name` from its name), or as given, its value trimmed.
  void insert(FieldName name, std::string_view name_string, std::string_view value);
  void insert(std::string_view name_string, std::string_view value);

  // The first field of that name; null when there is none.
  const Field* find(FieldName name) const;
  const Field* find(std::string_view name) const;
  // The value of the first field of that name, "" when there is none.
  std::string_view operator[](FieldName name) const;
  std::size_t count(FieldName name) const;
  // Calls fn(field) for each field of that name, in the order they came.
  template <class Fn>
  void each(FieldName name, Fn&& fn) const {
    for (const Field& f : fields_)
      if (f.name == name) fn(f);
  }
  template <class Fn>
  void each(std::string_view name, Fn&& fn) const {
    for (const Field& f : fields_)
      if (same_name(f, name)) fn(f);
  }
  // Calls fn(field) for every field, each right after the last one before it of its name.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t i : listed()) fn(fields_[i]);
  }

  // Whether the connection may stay open after the answer, by the first Connection field.
  bool keep_alive() const;

  std::string body;

 private:
  static bool same_name(const Field& f, std::string_view name);
  std::vector<std::size_t> listed() const;

  RequestArena arena_;
  std::string_view method_;
  std::string_view target_;
  unsigned version_ = 11;
  boost::container::small_vector<Field, 16> fields_;
};

}  // namespace tovek::web
