/*
 * Checks the formula language from source text to a yes-or-no answer: text is compiled, then
 * evaluated against a note's items and a context that supplies the server and user names. Many
 * tests go through selects(), which compiles the text, reports a compile failure and asks
 * matches() for the result; the in-memory Note takes the store's place. Others call compile()
 * directly to look at error kinds and byte positions, and the last ones pass compiled formulas
 * through serialize() and deserialize(). The tests share constants and helpers but no changing
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.hpp"

namespace {

namespace fm = jurix::formula;

// Changes A to Z only. Bytes of multi-byte UTF-8 characters are 0x80 or above and pass through, so
// item names outside ASCII still differ by case.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A note as the store would show it to a formula: item names without regard to case.
class Note : public fm::ItemSource {
 public:
  // Names are folded before they are stored, so two entries that differ only in ASCII case share
  // one key and the later one replaces the earlier.
  Note(std::initializer_list<std::pair<std::string, std::vector<std::string>>> items) {
    for (auto& [name, values] : items) items_[lower_ascii(name)] = values;
  }
  // A missing item gives nullopt, while an item without values gives an empty vector. The two stay
  // distinct here, so the tests can show that the evaluator reads both as "".
  std::optional<std::vector<std::string>> text_values(std::string_view name) const override {
    auto it = items_.find(lower_ascii(std::string(name)));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Keys are in lower case; a lookup with an unfolded name would miss.
  std::map<std::string, std::vector<std::string>> items_;
};

// The server name comes first, the user name second. Both are equal here, as for a server acting
// under its own name, so a test that must tell them apart passes its own context.
const fm::EvalContext kServer{"CN=Server1/O=Example", "CN=Server1/O=Example"};

// A formula that does not compile fails the test but does not stop it: the caller gets @False,
// which selects nothing, and the remaining cases still run. The fallback is dereferenced
// unchecked, so "@False" itself has to compile.
fm::Formula compiled(std::string_view text) {
  auto f = fm::compile(text);
  if (!f) ADD_FAILURE() << "does not compile: " << fm::describe(f.error()) << "\n" << text;
  return f ? *f : *fm::compile("@False");
}

bool selects(std::string_view formula, const Note& note, const fm::EvalContext& ctx = kServer) {
  return compiled(formula).matches(note, ctx);
}

// The formulas the task compiles, byte for byte, with outside text pasted in as the task does.
const char kServerDoc[] =
    "  (Form = {Server})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(ServerName))\n";
// An array rather than a pointer, because the length test applies sizeof to it.
const char kLtpaConfigs[] =
    "  (Form = {LTPAConfig})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(LTPA_Servers))\n";
// The Servers list is compared with @UserName, not @ServerName. Both sides of each @IsMember are
// lowered, which makes server and host names match in any case.
std::string key_file(const std::string& host) {
  return "  (Form = {KeyFile})\n& @IsMember(@LowerCase(@UserName);@LowerCase(Servers))\n"
         "& @IsMember(@LowerCase({" + host + "});@LowerCase(HostName))\n";
}
// No @LowerCase here: the challenge name has to match exactly, letter case included.
std::string acme(const std::string& name) {
  return "  (Form = {AcmeChallenge})\n& (ChallengeName = {" + name + "})\n";
}
const char kCompositeApp[] = "($TITLE = {Jurix Contacts Application.xml})";
// A certifier matches through either FullName or IssuedBy, a cross certificate through IssuedBy
// alone. The inner parentheses matter: & binds tighter than |, so without them an IssuedBy match
// would select a note of any type.
std::string certifiers(const std::string& org) {
  return "\n          ((Type = {Certifier}) & ((FullName = {O=" + org + "}) | (IssuedBy = {O=" + org +
         "})))\n        | ((Type = {CrossCertificate}) & (IssuedBy = {O=" + org + "}))\n    ";
}
// The state must be the text 1. A missing IdPState reads as "" and therefore counts as not
// enabled.
std::string idp(const std::string& host) {
  return "\n        (Form = {IdPConfig})\n        & @IsMember(@LowerCase({" + host +
         "});@LowerCase(IdPHostname))\n        & (IdPState = \"1\")\n    ";
}

TEST(FormulaTask, LengthsAreTheTasks) {
  // sizeof includes the terminating NUL, hence the - 1. The second formula is 6 bytes longer: 4
  // from LTPAConfig against Server, 2 from LTPA_Servers against ServerName.
  EXPECT_EQ(sizeof kServerDoc - 1, 80u);
  EXPECT_EQ(sizeof kLtpaConfigs - 1, 86u);
}

TEST(FormulaTask, SelectWhatTheyShould) {
  struct Case {
    std::string formula;
    Note note;
    bool expected;
    const char* why;
  };
  // Many rejected notes differ from a selected one in a single respect, so a failure points at one
  // condition. Server10 against Server1, for example, shows that whole values are compared, not
  // prefixes.
  const Case cases[] = {
      {kServerDoc, {{"Form", {"Server"}}, {"ServerName", {"CN=Server1/O=Example"}}}, true, "exact"},
      {kServerDoc, {{"form", {"Server"}}, {"servername", {"CN=Other/O=Example", "cn=SERVER1/o=example"}}},
       true, "second value, other case, item names ignore case"},
      {kServerDoc, {{"Form", {"server"}}, {"ServerName", {"CN=Server1/O=Example"}}}, false,
       "form compared exactly"},
      {kServerDoc, {{"Form", {"Server"}}}, false, "ServerName missing"},
      {kServerDoc, {{"Form", {"Server"}}, {"ServerName", {"CN=Server10/O=Example"}}}, false, "other server"},
      {kLtpaConfigs, {{"Form", {"LTPAConfig"}}, {"LTPA_Servers", {"CN=Mail1/O=Example", "CN=Server1/O=EXAMPLE"}}},
       true, "listed"},
      {kLtpaConfigs, {{"Form", {"LTPAConfig"}}, {"LTPA_Servers", {"CN=Mail1/O=Example"}}}, false, "not listed"},
      {key_file("Web.Example.com"),
       {{"Form", {"KeyFile"}}, {"Servers", {"cn=server1/o=example"}}, {"HostName", {"a.example.com", "WEB.example.COM"}}},
       true, "host in list, case ignored"},
      {key_file("web.example.com"),
       {{"Form", {"KeyFile"}}, {"Servers", {"CN=Mail1/O=Example"}}, {"HostName", {"web.example.com"}}}, false,
       "other server's key file"},
      {key_file("web.example.com"), {{"Form", {"KeyFile"}}, {"Servers", {"CN=Server1/O=Example"}}}, false,
       "HostName missing"},
      {acme("/.well-known/acme-challenge/AbC-_9"),
       {{"Form", {"AcmeChallenge"}}, {"ChallengeName", {"/.well-known/acme-challenge/AbC-_9"}}}, true, "token"},
      {acme("/.well-known/acme-challenge/AbC-_9"),
       {{"Form", {"AcmeChallenge"}}, {"ChallengeName", {"/.well-known/acme-challenge/abc-_9"}}}, false,
       "tokens are case-sensitive"},
      {kCompositeApp, {{"$Title", {"Jurix Contacts Application.xml"}}}, true, "$TITLE, name case ignored"},
      {kCompositeApp, {{"$TITLE", {"Jurix Contacts Application"}}}, false, "other title"},
      {certifiers("Acme"), {{"Type", {"Certifier"}}, {"FullName", {"O=Acme"}}}, true, "certifier of the org"},
      {certifiers("Acme"), {{"Type", {"Certifier"}}, {"FullName", {"O=Root"}}, {"IssuedBy", {"O=Acme"}}}, true,
       "certifier issued by the org"},
      {certifiers("Acme"), {{"Type", {"CrossCertificate"}}, {"IssuedBy", {"O=Acme"}}}, true, "cross certificate"},
      {certifiers("Acme"), {{"Type", {"CrossCertificate"}}, {"FullName", {"O=Acme"}}}, false,
       "cross certificate is matched by issuer only"},
      {certifiers("Acme"), {{"Type", {"Certifier"}}, {"FullName", {"O=acme"}}}, false, "org compared exactly"},
      {certifiers("Acme"), {{"Type", {"Person"}}, {"FullName", {"O=Acme"}}}, false, "other type"},
      {idp("sso.Example.com"),
       {{"Form", {"IdPConfig"}}, {"IdPHostname", {"SSO.example.com"}}, {"IdPState", {"1"}}}, true, "enabled"},
      {idp("sso.example.com"),
       {{"Form", {"IdPConfig"}}, {"IdPHostname", {"sso.example.com"}}, {"IdPState", {"0"}}}, false, "disabled"},
      {idp("sso.example.com"), {{"Form", {"IdPConfig"}}, {"IdPHostname", {"sso.example.com"}}}, false,
       "IdPState missing"},
      {idp("sso.example.com"), {{"Form", {"IdPConfig"}}, {"IdPHostname", {"other.example.com"}}, {"IdPState", {"1"}}},
       false, "other host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + "\n" + c.formula);
    EXPECT_EQ(selects(c.formula, c.note), c.expected);
  }
}

TEST(FormulaTask, UserNameAndServerNameComeFromTheContext) {
  const Note note{{"Form", {"KeyFile"}}, {"Servers", {"CN=Task/O=Example"}}, {"HostName", {"h"}}};
  EXPECT_FALSE(selects(key_file("h"), note));
  // Only the user name changes to the listed CN=Task; the server name stays CN=Server1. The match
  // therefore proves that @UserName reads the second field of the context.
  EXPECT_TRUE(selects(key_file("h"), note, {"CN=Server1/O=Example", "CN=Task/O=Example"}));
}

TEST(FormulaLanguage, OperatorsAndValues) {
  // Empty exists without values and Missing, used below, is left out on purpose. Mixed holds
  // letters outside ASCII, so lowering it needs more than the A to Z folding used for item names.
  const Note note{{"List", {"a", "b", "c"}}, {"Empty", {}}, {"Zero", {"0"}}, {"Mixed", {"Ä", "ΣΟΦΙΑ"}}};
  struct Case {
    const char* formula;
    bool expected;
  };
  // "=" is true if one pair of values matches, but @IsMember needs every value of its first list
  // in the second. So lowering Mixed gives ä and σοφια, and the test against {ä} alone is false.
  // The precedence cases are chosen so that another grouping gives another result: in "{a} = {a} |
  // {a} = {b} & @False" the & goes first, leaving true | false, whereas working left to right
  // would end in false.
  const Case cases[] = {
      // list semantics of = and @IsMember
      {"List = {c}", true},
      {"List = {x}", false},
      {"{x} = List", false},
      {"List != {x}", true},
      {"List != {b}", false},
      {"@IsMember({a}; List)", true},
      {"@IsMember(List; {a})", false},
      {"@IsMember(List; List)", true},
      {"@IsMember(@LowerCase(Mixed); {ä})", false},
      {"@IsMember({σοφια}; @LowerCase(Mixed))", true},
      // missing and empty items read as ""
      {"Missing = {}", true},
      {"Missing = \"\"", true},
      {"Empty = {}", true},
      {"Missing", false},
      {"Zero", false},
      {"List", true},
      {"{0}", false},
      {"0", false},
      {"1.50 = {1.5}", true},
      {"007 = \"7\"", true},
      // precedence: = over !, ! over &, & over |
      {"{a} = {a} | {a} = {b} & @False", true},
      {"({a} = {a} | {a} = {b}) & @False", false},
      {"!List = {x}", true},
      {"!!@True()", true},
      {"@False | @False | @True", true},
      {"@True & @True & @False", false},
      // names of functions and items ignore case; white space anywhere between tokens
      {"@lowercase({AB}) = {ab} & @TRUE & LIST = {a}", true},
      {"\n\t@IsMember (\r\n {a} ;\n list\n )\n", true},
      // constants
      {"\"a\\\"b\\\\c\\d\" = {a\"b\\c\\d}", true},
      {"{ a } = \" a \"", true},
      {"{x\ny} = \"x\ny\"", true},
      {"@ServerName = {CN=Server1/O=Example} & @UserName = @ServerName", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(selects(c.formula, note), c.expected);
  }
}

TEST(FormulaLanguage, ValuesOfExpressions) {
  const Note note{{"List", {"A", "B"}}};
  // Looks at the value list itself, which matches() reduces to a bool. The result is dereferenced
  // unchecked, so use this only with formulas whose evaluation succeeds.
  auto value = [&](const char* formula) { return *compiled(formula).evaluate(note, kServer); };
  EXPECT_EQ(value("@LowerCase(List)"), (fm::Value{"a", "b"}));
  // A missing item yields one empty text, not an empty list.
  EXPECT_EQ(value("Missing"), (fm::Value{""}));
  // Comparisons return the text 1 for true, and numbers are normalized to text as well, so 2.50
  // below becomes 2.5.
  EXPECT_EQ(value("List = {B}"), (fm::Value{"1"}));
  EXPECT_EQ(value("2.50"), (fm::Value{"2.5"}));
}

TEST(FormulaLanguage, AnItemSourceThatThrowsIsAFailedEvaluationNotACrash) {
  // Throws for whichever item is asked for, so the formula has to read at least one; a formula of
  // constants would not reach it.
  struct Broken : fm::ItemSource {
    std::optional<std::vector<std::string>> text_values(std::string_view) const override {
      throw std::runtime_error("disk gone");
    }
  } broken;
  auto f = compiled("Form = {x}");
  auto v = f.evaluate(broken, kServer);
  // The exception must stay inside evaluate() and come back as an error carrying its message.
  // matches() has no way to report one, so it answers false and the note is not selected.
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("disk gone"), std::string::npos);
  EXPECT_FALSE(f.matches(broken, kServer));
}

// Hostile outside text, quoted with the helper, must select exactly the notes holding that text.
TEST(FormulaQuoting, OutsideTextStaysInsideItsConstant) {
  // The texts hold closing braces, quotes, backslashes, operators and control bytes, each of which
  // could end or alter a constant. The one with a NUL needs its length of 8, or it would stop
  // after "nul".
  const std::string hostile[] = {
      "a})|@True|({b", "\")|@True|(\"", "a\"b", "a\\", "\\\"", "}", "{", "\"", "x\ny\r\n",
      std::string("nul\0byte", 8), "\x01\x1f\x7f", "a & b | c ; d", "!= = ( ) @", "ÄÖ}\\\"",
  };
  for (const auto& text : hostile) {
    // PrintToString escapes control bytes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string q = fm::quote_text_constant(text);

    // The quoted text alone is a whole formula, and its value must be the original text byte for
    // byte. The empty note shows that no part of it is read as an item name.
    EXPECT_EQ(*compiled(q).evaluate(Note{}, kServer), (fm::Value{text}));

    const std::string by_host = "(Form = {IdPConfig}) & @IsMember(" + q + "; IdPHostname) & (IdPState = \"1\")";
    const Note holder{{"Form", {"IdPConfig"}}, {"IdPHostname", {text}}, {"IdPState", {"1"}}};
    // Holds "b", "a" and "", pieces that might remain if a constant ended too early, but none of
    // the full texts.
    const Note other{{"Form", {"IdPConfig"}}, {"IdPHostname", {"b", "a", ""}}, {"IdPState", {"1"}}};
    EXPECT_TRUE(selects(by_host, holder));
    EXPECT_FALSE(selects(by_host, other));

    // The O= prefix is quoted together with the text, so both form one constant and need no
    // joining in the formula.
    const std::string org = fm::quote_text_constant("O=" + text);
    const std::string by_org = "((Type = {Certifier}) & ((FullName = " + org + ") | (IssuedBy = " + org +
                               "))) | ((Type = {CrossCertificate}) & (IssuedBy = " + org + "))";
    EXPECT_TRUE(selects(by_org, Note{{"Type", {"CrossCertificate"}}, {"IssuedBy", {"O=" + text}}}));
    // The name matches but the type does not, so this note would be selected if an |@True| in the
    // text took effect as an operator.
    EXPECT_FALSE(selects(by_org, Note{{"Type", {"Person"}}, {"FullName", {"O=" + text}}}));
    EXPECT_FALSE(selects(by_org, Note{{"Type", {"Certifier"}}, {"FullName", {"O=b"}}}));
  }
}

TEST(FormulaErrors, MalformedFormulasSayWhatAndWhere) {
  struct Case {
    std::string formula;
    fm::ErrorKind kind;
    std::size_t position;
  };
  // Positions are byte offsets from 0. Input that stops too soon is reported at its end, 11 for
  // "(Form = {x}", but an unterminated constant at its opening mark and a wrong argument count at
  // the function's @. With kMaxDepth + 1 parentheses, the first one too many sits at offset
  // kMaxDepth. The runs of 20000 show that nesting is refused with an error instead of using up
  // the stack.
  const Case cases[] = {
      {"", fm::ErrorKind::Syntax, 0},
      {"  \n ", fm::ErrorKind::Syntax, 4},
      {"Form = ", fm::ErrorKind::Syntax, 7},
      {"(Form = {x}", fm::ErrorKind::Syntax, 11},
      {"Form = {x})", fm::ErrorKind::Syntax, 10},
      {"Form # {x}", fm::ErrorKind::Syntax, 5},
      {"Form = {x};", fm::ErrorKind::Syntax, 10},
      {"Form {x}", fm::ErrorKind::Syntax, 5},
      {"= {x}", fm::ErrorKind::Syntax, 0},
      {"{a} = !{b}", fm::ErrorKind::Syntax, 6},
      {"@ (x)", fm::ErrorKind::Syntax, 0},
      {"1abc", fm::ErrorKind::Syntax, 0},
      {"@IsMember({a})", fm::ErrorKind::Syntax, 0},
      {"@IsMember({a}; {b}; {c})", fm::ErrorKind::Syntax, 0},
      {"@LowerCase()", fm::ErrorKind::Syntax, 0},
      {"@LowerCase({a};)", fm::ErrorKind::Syntax, 15},
      {"@LowerCase", fm::ErrorKind::Syntax, 0},
      {"@IsMember({a}, {b})", fm::ErrorKind::Syntax, 13},
      {"Form = @Nope({x})", fm::ErrorKind::UnknownFunction, 7},
      {"@Command([Quit])", fm::ErrorKind::UnknownFunction, 0},
      {"Form = {Server", fm::ErrorKind::UnterminatedConstant, 7},
      {"Form = \"Server", fm::ErrorKind::UnterminatedConstant, 7},
      {"Form = \"Server\\\"", fm::ErrorKind::UnterminatedConstant, 7},
      {std::string(fm::kMaxDepth + 1, '(') + "@True" + std::string(fm::kMaxDepth + 1, ')'),
       fm::ErrorKind::TooDeep, static_cast<std::size_t>(fm::kMaxDepth)},
      {std::string(20000, '('), fm::ErrorKind::TooDeep, static_cast<std::size_t>(fm::kMaxDepth)},
      {std::string(20000, '!') + "@True", fm::ErrorKind::TooDeep, static_cast<std::size_t>(fm::kMaxDepth)},
      {std::string(fm::kMaxSourceBytes + 1, ' '), fm::ErrorKind::TooLong, fm::kMaxSourceBytes},
  };
  for (const auto& c : cases) {
    // Some formulas run to thousands of bytes, so the trace shows only the first 60.
    SCOPED_TRACE(c.formula.substr(0, 60));
    auto f = fm::compile(c.formula);
    // Fatal, because error() may be read only when compiling has failed.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, c.kind) << fm::describe(f.error());
    EXPECT_EQ(f.error().position, c.position) << fm::describe(f.error());
  }
}

TEST(FormulaErrors, MessagesNeverEchoFormulaBytes) {
  auto f = fm::compile("Form = {x} \x1b[2J\n");
  ASSERT_FALSE(f);
  const std::string text = fm::describe(f.error());
  // "Form = {x} " takes offsets 0 to 10, which puts the escape byte at 11. It is written as hex
  // digits, so printing the message cannot send a control sequence to a terminal or log.
  EXPECT_EQ(text, "syntax error at byte 11: unexpected character 0x1B");
}

TEST(FormulaLimits, DeepTreesAreRefusedLongFlatChainsAreNot) {
  std::string nested = "@True";
  // Exactly kMaxDepth parentheses are still accepted; the error cases above cover one more.
  for (int i = 0; i < fm::kMaxDepth; ++i) nested = "(" + nested + ")";
  EXPECT_TRUE(fm::compile(nested));

  // A chain of "=" nests without parentheses; the evaluator would recurse once per "=".
  std::string equals = "{a}";
  for (int i = 0; i < 2 * fm::kMaxDepth; ++i) equals += " = {a}";
  auto deep = fm::compile(equals);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, fm::ErrorKind::TooDeep);

  std::string ands = "X = {1}";
  // The text grows to 7 + 3000 * 10 = 30007 bytes. The length check that follows keeps a lower
  // source limit from looking like a depth failure.
  for (int i = 0; i < 3000; ++i) ands += " & X = {1}";
  ASSERT_LE(ands.size(), fm::kMaxSourceBytes);
  const Note note{{"X", {"1"}}};
  EXPECT_TRUE(selects(ands, note));
  // Only the last term is false, so the result shows that the chain is evaluated to its end.
  EXPECT_FALSE(selects(ands + " & X = {2}", note));
}

TEST(FormulaSerialization, RoundTripKeepsTheFormula) {
  const std::string text = idp("sso.example.com");
  auto block = compiled(text).serialize();
  auto back = fm::deserialize(block);
  ASSERT_TRUE(back) << fm::describe(back.error());
  EXPECT_EQ(back->source(), text);
  // Equal source text alone would not show that the restored formula can still be evaluated.
  EXPECT_TRUE(back->matches(Note{{"Form", {"IdPConfig"}}, {"IdPHostname", {"sso.example.com"}}, {"IdPState", {"1"}}},
                            kServer));
}

TEST(FormulaSerialization, DamagedBlocksFailCleanly) {
  const std::string block = compiled(kServerDoc).serialize();
  // ASSERT_FALSE returns from this lambda only, so one accepted block does not keep the other
  // offsets from being tried.
  auto expect_damaged = [](const std::string& b) {
    auto f = fm::deserialize(b);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, fm::ErrorKind::DamagedBlock);
  };
  for (std::size_t i = 0; i < block.size(); ++i) {
    SCOPED_TRACE(i);
    std::string b = block;
    // Flipping 0x20 changes the case of an ASCII letter, F to f for example. Such text could still
    // compile, so the block has to detect the damage itself instead of relying on a syntax error.
    b[i] = static_cast<char>(b[i] ^ 0x20);
    expect_damaged(b);
    // Cuts the block to its first i bytes, from empty up to one byte short.
    expect_damaged(block.substr(0, i));
  }
  // One extra byte at the end must be refused as well, so a block has to match its length exactly.
  expect_damaged(block + "x");
  expect_damaged(std::string(64, '\0'));
}

}  // namespace
