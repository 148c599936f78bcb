/*
 * Turns a form body into an ordered list of name and value pairs, or into the status that refuses
 * it. parse_form_body checks the media type, then the size, then hands the body to
 * parse_urlencoded or parse_multipart. header_param serves both levels of a multipart body: it
 * finds the boundary in the Content-Type and the name and filename in each part's
 * Content-Disposition. Fields are copied into the result, so it does not depend on the body's
 * memory.
 */
#include "web/forms.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "web/headers.hpp"
#include "web/uri.hpp"

namespace tovek::web {

namespace {

// One parameter of a header value of the form `token; a=b; c="d"`. Names compare case-insensitively.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // What stands before the first ';' is never searched. At the top of each round i is at a ';' or
  // at the end of the value.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t key_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string_view key = text::trim_ows(value.substr(key_start, i - key_start));
    std::string v;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        // A ';' inside quotes belongs to the value, so name="a;b" yields a;b. A backslash is
        // dropped and the byte after it taken as it is; without a closing quote the value runs to
        // the end.
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          v.push_back(value[i]);
        }
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t vs = i;
        while (i < value.size() && value[i] != ';') ++i;
        v = std::string(text::trim_ows(value.substr(vs, i - vs)));
      }
    }
    // The first parameter of the name wins. One without '=' yields an empty string rather than
    // none, so it still counts as present.
    if (iequals(key, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

// The view points into the stored field and holds only while this object lives and is not changed.
std::optional<std::string_view> FormFields::first(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return std::string_view(f.value);
  return std::nullopt;
}

std::optional<std::string_view> FormFields::first_icase(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::size_t FormFields::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields_) n += f.name == name;
  return n;
}

std::string media_type(std::string_view content_type) {
  return text::ascii_lower(text::trim_ows(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> media_type_param(std::string_view content_type, std::string_view name) {
  return header_param(content_type, name);
}

Expected<FormFields, std::string> parse_urlencoded(std::string_view text) {
  FormFields out;
  for (std::string_view piece : split_query(text)) {
    std::size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    // Only the first '=' splits: a=b=c is the name a with the value b=c.
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto name = decode_form_component(raw_name);
    if (!name) return make_unexpected("invalid form field name: " + std::string(raw_name));
    auto value = decode_form_component(raw_value);
    if (!value) return make_unexpected("invalid value of form field " + *name);
    // Skipped only after both halves are decoded, so a bad escape in the value of _method still
    // fails the whole text.
    if (*name == "_method") continue;
    out.push(std::move(*name), std::move(*value));
  }
  return out;
}

Outcome<FormFields> parse_multipart(std::string_view body, std::string_view boundary, const FormLimits& limits) {
  // RFC 2046 allows a boundary of 1 to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return error(400);
  const std::string dash = "--" + std::string(boundary);
  // For the boundary xyz this is CRLF and --xyz. The CRLF belongs to the delimiter, so a part's
  // content ends before it.
  const std::string delim = "\r\n" + dash;

  // The first delimiter may start the body (no preamble) or follow a preamble line.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return error(400);
    pos += delim.size();
  }

  FormFields out;
  // At the top of each round pos is just past a delimiter and at most body.size(), so the substr
  // calls cannot throw.
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise transport padding and CRLF start a part.
    if (body.substr(pos, 2) == "--") return out;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // This also turns away a line that merely begins with the delimiter, such as --xyz1 for the
    // boundary xyz.
    if (body.substr(pos, 2) != "\r\n") return error(400);
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::string_view headers;
    std::size_t content_start;
    // The blank line comes at once, so headers stays empty, the loop below does not run, and the
    // part ends in 400 for want of a name.
    if (body.substr(pos, 2) == "\r\n") {  // a part without header fields
      content_start = pos + 2;
    } else {
      if (head_end == std::string_view::npos) return error(400);
      headers = body.substr(pos, head_end - pos);
      content_start = head_end + 4;
    }
    std::size_t next = body.find(delim, content_start);
    if (next == std::string_view::npos) return error(400);
    std::string_view content = body.substr(content_start, next - content_start);
    pos = next + delim.size();

    std::optional<std::string> name;
    bool is_file = false;
    std::size_t line_start = 0;
    while (line_start <= headers.size() && !headers.empty()) {
      std::size_t eol = headers.find("\r\n", line_start);
      if (eol == std::string_view::npos) eol = headers.size();
      std::string_view line = headers.substr(line_start, eol - line_start);
      line_start = eol + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return error(400);
      if (iequals(text::trim_ows(line.substr(0, colon)), "content-disposition")) {
        std::string_view v = text::trim_ows(line.substr(colon + 1));
        // media_type fits here too: it lower-cases what stands before the first ';', so Form-Data;
        // name="a" passes.
        if (media_type(v) != "form-data") return error(400);
        name = header_param(v, "name");
        // The mere presence of filename makes a file part, even when its value is empty.
        is_file = header_param(v, "filename").has_value();
      }
      if (eol == headers.size()) break;
    }
    if (!name) return error(400);
    // This comes before the size check, so a file part may be larger than text_part.
    if (is_file) continue;  // only text fields are read
    if (content.size() > limits.text_part) return error(413);
    if (*name == "_method") continue;
    if (!utf8::valid(content)) return error(422);
    out.push(std::move(*name), std::string(content));
  }
}

Outcome<FormFields> parse_form_body(std::optional<std::string_view> content_type, std::string_view body,
                                    bool truncated, const FormLimits& limits) {
  if (!content_type) return forward(415);
  std::string type = media_type(*content_type);
  if (type == "application/x-www-form-urlencoded") {
    // A truncated body may be no longer than the limit, so its size alone does not tell that it
    // was too large.
    if (truncated || body.size() > limits.form) return error(413);
    auto fields = parse_urlencoded(body);
    if (!fields) return error(422);
    return std::move(*fields);
  }
  if (type == "multipart/form-data") {
    if (truncated || body.size() > limits.data_form) return error(413);
    auto boundary = header_param(*content_type, "boundary");
    // A boundary that is present but empty passes here and gets its 400 from parse_multipart.
    if (!boundary) return error(400);
    return parse_multipart(body, *boundary, limits);
  }
  return forward(415);
}

}  // namespace tovek::web
