/*
 * Reads, edits and watches a file of NAME=VALUE settings. parse() turns the text into a Data with
 * ordered entries, a lower-case name index and a table of injected faults; set_value and
 * unset_value rewrite the text line by line, so comments survive. Live keeps the last good Data as
 * a shared immutable snapshot and looks at the file again when an interval has passed. Reading and
 * editing share lines_of and classify, so both agree on what a setting is.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/charset.hpp"
#include "core/fileio.hpp"

namespace jurix::settings {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits into lines; a final line without LF counts, a CR before LF goes.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The results are views into text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Ends after a last line without LF. Text that does end in LF leaves the loop through the
    // empty check instead, so "a=1\n" gives one line, not two.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// name and value are views into the raw line; reason is filled in only for Bad.
struct Line {
  enum Kind { Blank, Setting, Bad } kind = Blank;
  std::string_view name, value;
  std::string reason;
};

Line classify(std::string_view raw) {
  Line l;
  std::string_view t = trim(raw);
  if (t.empty() || t.front() == '#' || t.front() == ';') return l;
  // The first '=' splits, so "A = b=c" gives name A and value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    l.kind = Line::Bad;
    l.reason = "expected NAME=VALUE";
    return l;
  }
  l.name = trim(t.substr(0, eq));
  l.value = trim(t.substr(eq + 1));
  if (auto why = check_name(l.name)) {
    l.kind = Line::Bad;
    l.reason = *why;
  } else if (auto why2 = check_value(l.value)) {
    l.kind = Line::Bad;
    l.reason = *why2;
  } else {
    l.kind = Line::Setting;
  }
  return l;
}

// "262", "0x106": a status of 1..0xffff; anything else is the reserved status.
JSTATUS fault_status(std::string_view v) {
  unsigned long n = 0;
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  // Eight digits at most keep n below 2^32, so the sum cannot overflow before the range check.
  if (v.empty() || v.size() > 8) return JERR_FAULT_INJECTED;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return JERR_FAULT_INJECTED;
    // For "0x106" n runs 1, 16, 262.
    n = n * base + d;
  }
  if (n == 0 || n > 0xffff) return JERR_FAULT_INJECTED;
  return static_cast<JSTATUS>(n);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && charset::ascii_iequal(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// The pointer reaches into this Data, so the caller has to keep the snapshot while using it.
const std::string* Data::find(std::string_view name) const {
  auto it = index.find(charset::ascii_lower(name));
  return it == index.end() ? nullptr : &entries[it->second].value;
}

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty()) return "empty setting name";
  // Unsigned, so bytes from 0x80 up pass the control test and are left to valid_utf8.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return "a setting name holds a blank or a control character";
    if (c == '=') return "a setting name holds '='";
  }
  if (name.front() == '#' || name.front() == ';') return "a setting name starts with a comment sign";
  if (!charset::valid_utf8(name)) return "a setting name is not UTF-8";
  return std::nullopt;
}

// An empty value is valid, and tab is the one control character allowed.
std::optional<std::string> check_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "a value holds a control character";
  if (!charset::valid_utf8(value)) return "a value is not UTF-8";
  return std::nullopt;
}

tl::expected<Data, ParseError> parse(std::string_view text) {
  Data d;
  int number = 0;
  for (std::string_view raw : lines_of(text)) {
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++number;
    Line l = classify(raw);
    if (l.kind == Line::Blank) continue;
    if (l.kind == Line::Bad) return tl::unexpected(ParseError{number, l.reason});
    std::string key = charset::ascii_lower(l.name);
    if (auto it = d.index.find(key); it != d.index.end()) {
      // The last value wins but the first position and spelling stay: A=1 followed by a=2 leaves
      // one entry, A with value 2.
      d.entries[it->second].value = std::string(l.value);
    } else {
      d.index.emplace(key, d.entries.size());
      d.entries.push_back(Entry{std::string(l.name), std::string(l.value)});
    }
    if (starts_with_ci(l.name, kFaultPrefix)) {
      // Lowering keeps the length, so the prefix size measured on the name also fits the key.
      // fault() lowers its operation name the same way before looking it up.
      std::string op = key.substr(kFaultPrefix.size());
      d.faults[op] = fault_status(l.value);
    }
  }
  return d;
}

Result<Data> load_file(const std::filesystem::path& path) {
  auto text = fileio::read_all(path);
  if (!text) return fail(JERR_SETTINGS_FILE, fmt::format("{}: {}", path.string(), text.error()));
  auto data = parse(*text);
  if (!data)
    return fail(JERR_SETTINGS_FILE,
                fmt::format("{}, line {}: {}", path.string(), data.error().line, data.error().reason));
  return std::move(*data);
}

namespace {

// The file's lines with the setting `name` replaced (or removed when value is null).
Result<std::pair<std::string, bool>> edit(const std::filesystem::path& path, std::string_view name,
                                          const std::string_view* value) {
  auto text = fileio::read_all(path);
  if (!text) return fail(JERR_SETTINGS_FILE, fmt::format("{}: {}", path.string(), text.error()));
  // An edit must not silently carry a broken line along.
  if (auto parsed = parse(*text); !parsed)
    return fail(JERR_SETTINGS_FILE, fmt::format("{}, line {}: {}", path.string(),
                                                parsed.error().line, parsed.error().reason));
  std::string out;
  bool found = false;
  for (std::string_view raw : lines_of(*text)) {
    Line l = classify(raw);
    if (l.kind == Line::Setting && charset::ascii_iequal(l.name, name)) {
      // The new line takes the place of the first match and later duplicates are dropped: setting
      // A to 3 in "A=1, B=5, a=2" leaves "A=3, B=5".
      if (!found && value) out += fmt::format("{}={}\n", name, *value);
      found = true;
      continue;
    }
    // Other lines are copied as they stand, except that a CR at the end is lost and the last line
    // gains an LF.
    out.append(raw).push_back('\n');
  }
  if (!found && value) out += fmt::format("{}={}\n", name, *value);
  // The flag tells unset_value whether the name was there at all.
  return std::make_pair(std::move(out), found);
}

}  // namespace

Result<void> set_value(const std::filesystem::path& path, std::string_view name,
                       std::string_view value) {
  if (auto why = check_name(name)) return fail(JERR_BAD_ARGUMENT, *why);
  if (auto why = check_value(value)) return fail(JERR_BAD_ARGUMENT, *why);
  // classify trims values, so outer blanks would be gone when the file is read back.
  if (value != trim(value)) return fail(JERR_BAD_ARGUMENT, "a value starts or ends with a blank");
  auto edited = edit(path, name, &value);
  if (!edited) return tl::unexpected(edited.error());
  if (auto w = fileio::replace(path, edited->first, 0600); !w)
    return fail(JERR_SETTINGS_FILE, fmt::format("{}: {}", path.string(), w.error()));
  return {};
}

Result<bool> unset_value(const std::filesystem::path& path, std::string_view name) {
  auto edited = edit(path, name, nullptr);
  if (!edited) return tl::unexpected(edited.error());
  // Nothing to remove, so the file is not rewritten and its stamp does not change.
  if (!edited->second) return false;
  if (auto w = fileio::replace(path, edited->first, 0600); !w)
    return fail(JERR_SETTINGS_FILE, fmt::format("{}: {}", path.string(), w.error()));
  return true;
}

Result<void> create_file(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  // The whole text is built and checked before the disk is touched, so a bad entry leaves no file
  // behind.
  std::string text = "# Settings of this server: NAME=VALUE lines. Edit with jurixadm set/unset.\n";
  for (const auto& e : entries) {
    if (auto why = check_name(e.name)) return fail(JERR_BAD_ARGUMENT, *why);
    if (auto why = check_value(e.value)) return fail(JERR_BAD_ARGUMENT, *why);
    text += fmt::format("{}={}\n", e.name, e.value);
  }
  if (auto w = fileio::create_exclusive(path, text, 0600); !w)
    return fail(JERR_SETTINGS_FILE, fmt::format("{}: {}", path.string(), w.error()));
  return {};
}

Live::Stamp Live::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  // Inode, size and time together: a replaced file has a new inode even if its size is the same.
  return Stamp{st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<std::unique_ptr<Live>> Live::open(std::filesystem::path path,
                                         std::function<void(const std::string&)> report) {
  std::unique_ptr<Live> live(new Live);
  // The identity is taken before the read: a change that lands in between is read again later.
  live->seen_ = stamp_of(path);
  auto data = load_file(path);
  // A file that cannot be read or parsed fails the opening, so a Live always has data to answer.
  if (!data) return tl::unexpected(data.error());
  live->path_ = std::move(path);
  live->report_ = std::move(report);
  live->data_ = std::make_shared<const Data>(std::move(*data));
  live->next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
  return live;
}

// Answers a snapshot that later reloads do not alter. Between checks this costs a clock reading
// and a lock; when the file has changed, the calling thread reloads it while the others wait on
// lock_.
std::shared_ptr<const Data> Live::current() {
  std::unique_lock guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return data_;
  // Moved on before the file is looked at, so a missing or broken file is also tried only once per
  // interval.
  next_check_ = now + kCheckInterval;
  const Stamp s = stamp_of(path_);
  // Unchanged since the last read (good or bad), or gone for a moment: keep what we have.
  if (s == seen_ || s.size < 0) return data_;
  // Recorded before the read and kept even if parsing fails: a broken file is reported once, not
  // at each check, and a write during the read shows up as a new stamp next time.
  seen_ = s;
  auto data = load_file(path_);
  if (data) {
    data_ = std::make_shared<const Data>(std::move(*data));
    return data_;
  }
  // Copied while locked, since another thread may replace data_ once the lock is gone. The
  // callback runs unlocked and so may call current() itself.
  auto keep = data_;
  guard.unlock();
  if (report_)
    report_("The settings file no longer parses; the previous settings stay in force: " +
            data.error().message);
  return keep;
}

JSTATUS Live::fault(std::string_view op) {
  // Holding the snapshot keeps the fault table alive during the lookup, even if a reload replaces
  // it meanwhile.
  auto d = current();
  if (d->faults.empty()) return 0;
  auto it = d->faults.find(charset::ascii_lower(op));
  return it == d->faults.end() ? 0 : it->second;
}

}  // namespace jurix::settings
