#include "http/session/session_id.hpp"

#include <nlohmann/json.hpp>

namespace tovek::http::session {
namespace {

// Reads the value with nlohmann's event interface, so that a repeated member is seen (the DOM
// parser keeps only one of them) and nothing of an ignored member is built.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<SessionID> result() const {
    if (broken_ || !uuid_ || !nonce_) return std::nullopt;
    return SessionID{*uuid_, *nonce_};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (at_nonce()) {
      if (nonce_) return fail();
      nonce_ = v;
    }
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (at_uuid()) {
      if (uuid_) return fail();
      auto parsed = Uuid::parse(v);
      if (!parsed) return fail();
      uuid_ = *parsed;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_ = Top::Object;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_ = Top::Array;
    return open();
  }
  bool end_array() override {
    if (depth_ == 1 && top_ == Top::Array && index_ != 2) return fail();
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k == "uuid" ? Member::Uuid : k == "nonce" ? Member::Nonce : Member::Other;
      // A repeated uuid or nonce is refused whatever its value's type.
      if ((member_ == Member::Uuid && seen_uuid_key_++) || (member_ == Member::Nonce && seen_nonce_key_++))
        return fail();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    broken_ = true;
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Member { Other, Uuid, Nonce };

  bool at_uuid() const {
    return depth_ == 1 && (top_ == Top::Object ? member_ == Member::Uuid : index_ == 0);
  }
  bool at_nonce() const {
    return depth_ == 1 && (top_ == Top::Object ? member_ == Member::Nonce : index_ == 1);
  }
  // A value that ends at depth 1 moves the array's position on; one of the two members that has
  // the wrong type leaves it unset, and the result then is none.
  bool scalar() {
    if (depth_ == 0) return fail();  // a bare scalar is no SessionID
    if (at_uuid() && !uuid_) return fail();
    if (at_nonce() && !nonce_) return fail();
    return step();
  }
  bool step() {
    if (depth_ == 1 && top_ == Top::Array && ++index_ > 2) return fail();
    return true;
  }
  bool open() {
    if ((at_uuid() && !uuid_) || (at_nonce() && !nonce_)) return fail();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return step();
  }
  bool fail() {
    broken_ = true;
    return false;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  std::size_t index_ = 0;  // array form: the position of the next value
  Member member_ = Member::Other;
  int seen_uuid_key_ = 0;
  int seen_nonce_key_ = 0;
  std::optional<Uuid> uuid_;
  std::optional<uint64_t> nonce_;
  bool broken_ = false;
};

// The exact text to_json writes, which is what every cookie this server sealed holds: read without
// the event parser. Anything else (other order, white space, extra members, a number JSON refuses
// or one too large) answers none here and goes to the full reader, which has the last word.
std::optional<SessionID> parse_written_form(std::string_view json) {
  constexpr std::string_view head = "{\"uuid\":\"";
  constexpr std::string_view middle = "\",\"nonce\":";
  constexpr std::size_t uuid_size = 36;
  if (!json.starts_with(head)) return std::nullopt;
  json.remove_prefix(head.size());
  if (json.size() < uuid_size + middle.size()) return std::nullopt;
  // Uuid::parse takes hexadecimal digits and dashes only, so no quote or escape hides in here.
  auto uuid = Uuid::parse(json.substr(0, uuid_size));
  if (!uuid) return std::nullopt;
  json.remove_prefix(uuid_size);
  if (!json.starts_with(middle)) return std::nullopt;
  json.remove_prefix(middle.size());
  if (json.size() < 2 || json.back() != '}') return std::nullopt;
  const std::string_view digits = json.substr(0, json.size() - 1);
  // JSON has no leading zeros; twenty digits may pass 2^64 - 1, which the full reader judges.
  if (digits.size() > 19 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  uint64_t nonce = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    nonce = nonce * 10 + static_cast<uint64_t>(c - '0');
  }
  return SessionID{*uuid, nonce};
}

}  // namespace

std::string SessionID::to_json() const {
  return "{\"uuid\":\"" + uuid.to_string() + "\",\"nonce\":" + std::to_string(nonce) + "}";
}

std::optional<SessionID> SessionID::parse(std::string_view json) {
  if (auto id = parse_written_form(json)) return id;
  Reader reader;
  // strict: nothing but white space may follow the value.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                            true, false);
  if (!ok) return std::nullopt;
  return reader.result();
}

}  // namespace tovek::http::session
