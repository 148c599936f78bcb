// The fields every answer of a listener gets: how each entry meets an answer's own fields of its
// name, how entries of one name merge as the hooks name them, and what never becomes an entry.
#include "web/fixed_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/set_headers.hpp"
#include "support/log_capture.hpp"
#include "web/detail/security_headers.hpp"
#include "web/settings.hpp"

namespace tovek::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A field that the list refuses fails the test here by its name, so a mistyped case does not show
// up later as a puzzling difference between shorter lists. The order of the pairs is kept.
Headers headers_of(const Fields& fields) {
  Headers h;
  for (const auto& [name, value] : fields) EXPECT_TRUE(h.add(name, value)) << name;
  return h;
}

// Copies the texts into strings of their own, so the listing outlives the list it came from. It is
// compared by exact order and spelling, though names otherwise match without regard to case.
Fields listing(const std::vector<Header>& fields) {
  Fields out;
  for (const Header& f : fields) out.emplace_back(f.name, f.value);
  return out;
}

// What the head writer makes of the entries an answer lacks: their lines and whether one is Date.
std::pair<std::string, bool> missing_lines(const FixedFields& fixed, const Headers& own) {
  // Each of the answer's own fields has to be met before the lines are asked for, since what is
  // left unmet is what gets written. Fields and keys run in parallel: keys()[i] belongs to
  // fields()[i].
  FixedFields::Meeting meeting(fixed);
  for (std::size_t i = 0; i < own.size(); ++i) meeting.meet(own.fields()[i], own.keys()[i]);
  // The buffer is exactly as long as the meeting says. put_lines returns the end of what it wrote,
  // so comparing that with the buffer's end catches a size that disagrees with the lines.
  std::string lines(meeting.lines_size(), '\0');
  EXPECT_EQ(meeting.put_lines(lines.data()), lines.data() + lines.size());
  return {lines, meeting.dated()};
}

// The fields of a TLS listener as the framework's security hook and the configured hook name them.
FixedFields listener() {
  // With TLS set, the security hook also names Strict-Transport-Security. It goes first and
  // SetHeaders second, so the configured x-frame-options and strict-transport-security change the
  // values of entries already there and keep their place and spelling, while date and
  // referrer-policy are new entries behind them.
  Settings settings;
  settings.tls = TlsSettings{};
  FixedFields f;
  SecurityHeaders().put_fields(f, settings);
  ::tovek::http::SetHeaders(::tovek::http::SetHeaders::Map{{"date", "Mon, 01 Jan 2001 00:00:00 GMT"},
                                                           {"referrer-policy", " same-origin "},
                                                           {"strict-transport-security", "max-age=5"},
                                                           {"x-frame-options", "DENY"}})
      .put_fields(f, settings);
  return f;
}

TEST(FixedFields, EachEntryMeetsTheAnswersOwnFieldsOfItsNameByOneRule) {
  const FixedFields fixed = listener();
  // The expected entries in order. The cache-control at the end is in nobody's map: SetHeaders
  // adds it as a fallback, which gives way to an answer's own policy.
  const Fields entries = {{"X-Content-Type-Options", "nosniff"},    {"X-Frame-Options", "DENY"},
                          {"Permissions-Policy", "interest-cohort=()"}, {"Strict-Transport-Security", "max-age=5"},
                          {"date", "Mon, 01 Jan 2001 00:00:00 GMT"}, {"referrer-policy", " same-origin "},
                          {"cache-control", "no-store, no-cache, must-revalidate, max-age=0"}};
  // The entries less those named, in order.
  auto but = [&](std::vector<std::string> names) {
    Fields out;
    for (const auto& e : entries)
      if (std::find(names.begin(), names.end(), e.first) == names.end()) out.push_back(e);
    return out;
  };
  // The answer's own fields come first and the entries it lacks follow, which is the order
  // applied() gives.
  auto join = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    Fields own;
    Fields out;         // the answer's fields as they go out
    std::size_t warned;  // security warnings logged
  } cases[] = {
      {"none", {}, entries, 0},
      {"of other names, repeated ones kept",
       {{"Content-Type", "a"}, {"Set-Cookie", "s=1"}, {"set-cookie", "t=2"}},
       join({{"Content-Type", "a"}, {"Set-Cookie", "s=1"}, {"set-cookie", "t=2"}}, entries), 0},
      {"a security field stays, every one of its name, with a warning",
       {{"x-content-type-options", "sniff"}, {"Content-Type", "a"}, {"X-Content-Type-Options", "more"}},
       join({{"x-content-type-options", "sniff"}, {"Content-Type", "a"}, {"X-Content-Type-Options", "more"}},
            but({"X-Content-Type-Options"})),
       1},
      {"a configured field takes the value in its place and spelling; later ones go",
       {{"Referrer-Policy", "no-referrer"}, {"Content-Type", "a"}, {"REFERRER-POLICY", "x"}},
       join({{"Referrer-Policy", " same-origin "}, {"Content-Type", "a"}}, but({"referrer-policy"})), 0},
      {"a security name configured: replaced, with the warning",
       {{"x-frame-options", "SAMEORIGIN"}, {"X-Frame-Options", "ALLOW"}},
       join({{"x-frame-options", "DENY"}}, but({"X-Frame-Options"})), 1},
      {"the answer's own cache policy stops the fallback",
       {{"Cache-Control", "public"}}, join({{"Cache-Control", "public"}}, but({"cache-control"})), 0},
      {"a configured Date replaces the answer's",
       {{"Date", "x"}}, join({{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}}, but({"date"})), 0},
  };
  for (const Case& c : cases) {
    // A capture for each case, so that the count holds this case's warnings only. It is read
    // before missing_lines goes through the same fields again.
    test::LogCapture log;
    const Headers own = headers_of(c.own);
    EXPECT_EQ(listing(fixed.applied(own)), c.out) << c.what;
    EXPECT_EQ(log.count_containing("WARN web: Security header"), c.warned) << c.what;

    // The writer's lines of the entries whose names the answer lacks, values trimmed.
    std::string lines;
    bool dated = false;
    for (const auto& [name, value] : entries) {
      // An own field of the name, in whatever case, keeps the entry out of the lines, even when
      // the entry's value wins: that value has then gone out in the own field's place. With an own
      // Date, for instance, no date line is written and dated stays false.
      if (std::any_of(c.own.begin(), c.own.end(), [&](const auto& o) { return iequals(o.first, name); })) continue;
      append_field_line(lines, name, value);
      dated |= name == "date";
    }
    EXPECT_EQ(missing_lines(fixed, own), std::make_pair(lines, dated)) << c.what;
  }
}

TEST(FixedFields, EntriesOfOneNameMergeAndUnwritableOrFramingOnesAreLeftOut) {
  FixedFields f;
  f.replace("cache-control", "private");
  f.fill("Cache-Control", "no-store");  // there already: nothing changes
  // The third argument marks a security entry. The mark outlasts the replace below: the answer's
  // x-a takes the value 2 and the warning is still logged, under the entry's spelling X-A.
  f.fill("X-A", "1", true);
  f.replace("x-a", "2");  // replaces from then on, in the first one's place and spelling
  f.fill("x-a", "3");
  for (const char* framing : {"Connection", "content-length", "Transfer-Encoding"}) {
    f.replace(framing, "x");
    f.fill(framing, "x");
  }
  // Three entries that no head could carry: a line break in the value, a space in the name, and a
  // value one byte over the limit. Each is dropped without disturbing the entries already there,
  // as the two lines below show.
  f.replace("x-split", "a\r\nx-injected: 1");
  f.replace("x long", "v");
  f.replace("x-long", std::string(Headers::kLongest + 1, 'v'));
  EXPECT_EQ(f.lines(), "cache-control: private\r\nX-A: 2\r\n");
  test::LogCapture log;
  EXPECT_EQ(listing(f.applied(headers_of({{"Cache-Control", "public"}, {"x-a", "0"}}))),
            (Fields{{"Cache-Control", "private"}, {"x-a", "2"}}));
  EXPECT_EQ(log.count_containing("WARN web: Security header X-A already present"), 1u);
}

TEST(FixedFields, ManyEntriesAreMetAsFew) {
  FixedFields f;
  Fields all;
  // The entries met are one near the start, x-2, and one near the end, x-66, so that a lookup that
  // covers only the first entries would fail.
  for (int i = 0; i < 70; ++i) {
    const std::string name = "x-" + std::to_string(i);
    f.replace(name, "v");
    all.emplace_back(name, "v");
  }
  // X-2 keeps its spelling and takes the value v. Of the two x-66 fields the first takes v and the
  // second goes, so two own fields remain and 68 entries follow them.
  const Headers own = headers_of({{"X-2", "own"}, {"x-66", "own"}, {"x-66", "later"}});
  Fields out{{"X-2", "v"}, {"x-66", "v"}};
  std::string lines;
  for (const auto& e : all)
    if (e.first != "x-2" && e.first != "x-66") {
      out.push_back(e);
      append_field_line(lines, e.first, e.second);
    }
  EXPECT_EQ(listing(f.applied(own)), out);
  EXPECT_EQ(missing_lines(f, own), std::make_pair(lines, false));
}

}  // namespace
}  // namespace tovek::web
