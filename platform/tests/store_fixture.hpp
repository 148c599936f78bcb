#pragma once
// A data directory for the note store's tests: JURIX_DATA points at it for the test's length, and
// every handle the test opened must be closed again when it ends.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/charset.hpp"
#include "jurixlib.h"
#include "store/codes.hpp"
#include "store/jdb.hpp"
#include "support.hpp"

namespace jurix::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<DataDir>();
    ::setenv("JURIX_DATA", data_->path().c_str(), 1);
    jurix_debug_open_handles(before_.data());
  }

  void TearDown() override {
    std::array<uint32_t, JURIX_HANDLE_KINDS> after{};
    jurix_debug_open_handles(after.data());
    for (int k = 0; k < JURIX_HANDLE_KINDS; ++k)
      EXPECT_EQ(after[k], before_[k]) << "handles of the kind " << jurix_debug_kind_name(k) << " left open";
    ::unsetenv("JURIX_DATA");
    data_.reset();
  }

  std::filesystem::path path(const std::string& name) const { return data_->file(name); }

  // A new database file in the data directory, made through the store itself.
  std::shared_ptr<store::DbFile> make_db(const std::string& name, const std::string& title = "Test") {
    store::DbInfo info;
    info.title = title;
    auto db = store::DbFile::create(path(name), info, {});
    EXPECT_TRUE(db) << db.error().message;
    return db ? *db : nullptr;
  }

  // Saves a note with these items; answers its note ID.
  static uint32_t add(store::DbFile& db, std::vector<store::Item> items,
                      uint16_t note_class = store::kClassDocument) {
    store::Note n;
    n.note_class = note_class;
    n.items = std::move(items);
    auto r = db.save(n, [] { return store::SealKey::of(getenv("JURIX_DATA"), true); });
    EXPECT_TRUE(r) << r.error().message;
    return n.id;
  }

  JHANDLE open(const std::string& p) {
    JHANDLE h = 0;
    EXPECT_EQ(jurix_db_open(jmbcs(p).c_str(), &h), 0) << p;
    return h;
  }

  // The text of an item as the task reads it, back in UTF-8.
  static std::string get_text(JHANDLE note, const std::string& item, uint32_t size = 2000) {
    std::vector<char> buf(size + 1, '\x7f');
    uint16_t n = jurix_item_get_text(note, jmbcs(item).c_str(), buf.data(), size);
    return charset::to_utf8(std::string_view(buf.data(), n));
  }

  std::unique_ptr<DataDir> data_;
  std::array<uint32_t, JURIX_HANDLE_KINDS> before_{};
};

}  // namespace jurix::test
