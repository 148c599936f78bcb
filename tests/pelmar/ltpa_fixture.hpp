#pragma once
// LTPAConfig documents for tests, written item by item so that a test can make any document, also
// one that `jurixadm ltpa add` would never write. Each test starts with none but a template that
// serves no cookie of the tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "japi/database.hpp"
#include "jurixlib.h"
#include "pelmar/caches.hpp"
#include "pelmar/platform_fixture.hpp"
#include "support/ltpa_tokens.hpp"

namespace tovek::test {

struct LtpaItem {
  std::string name;
  std::string value;
  bool sealed = false;
};

class LtpaDocumentsTest : public PlatformTest {
 protected:
  static constexpr const char* TEMPLATE_COOKIE = "TemplateOnly";

  static void SetUpTestSuite() {
    platform_data_dir();
    // Made once for every suite of this fixture and held to the end, as the platform's data is.
    if (!keys_) keys_ = new LtpaKeys();
    if (!other_keys_) other_keys_ = new LtpaKeys();
  }
  void SetUp() override {
    PlatformTest::SetUp();
    if (template_id() == 0) admin({"ltpa", "add", "--servers", "CN=Server1/O=Example", "--domain", "template.invalid",
                                   "--cookie", TEMPLATE_COOKIE});
    ASSERT_NE(template_id(), 0u);
    remove_documents();
    pelmar::LTPA_LOOKUP_CACHE().lock([](pelmar::LtpaLookupCache& c) { c.clear(); });
  }
  void TearDown() override {
    remove_documents();
    PlatformTest::TearDown();
  }

  // The key items of a usable document: domain, AES and RSA key data (sealed), optional cookie.
  static std::vector<LtpaItem> usable(const std::string& domain, const LtpaKeys& keys, const std::string& cookie = "") {
    std::vector<LtpaItem> items = {{"Ltpa_TokenDomain", domain},
                                   {"Ltpa_WS3DESData", keys.aes_data(), true},
                                   {"Ltpa_WSRSAData", keys.rsa_data(), true}};
    if (!cookie.empty()) items.push_back({"Ltpa_WSToken2CookieName", cookie});
    return items;
  }
  // `items` with the one named `name` given `value` (an empty value leaves the item out).
  static std::vector<LtpaItem> with(std::vector<LtpaItem> items, const std::string& name, const std::string& value) {
    for (auto& i : items)
      if (i.name == name) i.value = value;
    return items;
  }

  // A new LTPAConfig document of this server with exactly these key items.
  static void add_document(const std::vector<LtpaItem>& items) {
    namespace db = japi::database;
    auto names = db::open_database("names");
    ASSERT_TRUE(names) << names.error().text();
    auto source = db::open_note(*names, template_id(), 0);
    ASSERT_TRUE(source) << source.error().text();
    auto copy = db::create_note(*source, *names);
    ASSERT_TRUE(copy) << copy.error().text();
    for (const char* name : {"Ltpa_WSToken2CookieName", "Ltpa_TokenDomain", "Ltpa_WS3DESData", "Ltpa_WSRSAData"})
      ASSERT_TRUE(db::delete_item(*copy, name));
    for (const auto& item : items) {
      if (item.value.empty()) continue;
      const std::string name = japi::string_to_jmbcs(item.name);
      const std::string value = japi::string_to_jmbcs(item.value);
      const uint16_t flags = JURIX_ITEM_FLAG_SUMMARY | (item.sealed ? JURIX_ITEM_FLAG_SEALED : 0);
      ASSERT_EQ(jurix_item_append(copy->handle(), flags, name.c_str(), static_cast<uint16_t>(name.size() - 1),
                                  JURIX_ITEM_TYPE_TEXT, value.data(), static_cast<uint32_t>(value.size() - 1)),
                0);
    }
    ASSERT_EQ(jurix_note_update(copy->handle(), 0), 0);
  }

  static inline LtpaKeys* keys_ = nullptr;
  static inline LtpaKeys* other_keys_ = nullptr;

  // Removes every document but the template.
  static void remove_documents() {
    auto names = japi::database::open_database("names");
    ASSERT_TRUE(names);
    const uint32_t keep = template_id();
    for (uint32_t id : ltpa_documents())
      if (id != keep) {
        ASSERT_EQ(jurix_note_delete(names->handle(), id, 0), 0);
      }
  }

 private:
  static std::vector<uint32_t> ltpa_documents() {
    namespace db = japi::database;
    std::vector<uint32_t> ids;
    auto names = db::open_database("names");
    if (!names) return ids;
    auto formula = db::compile_formula("Form = {LTPAConfig}");
    if (!formula) return ids;
    auto table = db::search_database(*names, std::move(*formula), std::nullopt, 0, JURIX_NOTE_CLASS_DOCUMENT);
    if (!table) return ids;
    db::IdTableIter it(*table);
    while (auto id = it.next()) ids.push_back(*id);
    return ids;
  }
  // The first document, made by jurixadm: the one every added document is copied from.
  static uint32_t template_id() {
    auto ids = ltpa_documents();
    return ids.empty() ? 0 : ids.front();
  }
};

}  // namespace tovek::test
