/*
 * Tests reading a private key out of the certificate store through the C interface, and the life
 * of identity provider contexts. The fixture builds a store of three notes in a fresh directory,
 * and read_key takes a note through open, read and close, leaving at most a key object. The tests
 * then export that object as PEM, compare it with the original key and free it. Counts of open
 * handles, taken before and after, show whether anything was left behind.
 */
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/handles.hpp"
#include "jurixlib.h"
#include "sec/codes.hpp"
#include "store/jdb.hpp"
#include "store/seal.hpp"

namespace {

namespace fs = std::filesystem;

// Written without encryption; the text is copied out because the BIO that owns it ends with the
// function.
std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A data directory whose certificate store holds one note with a sealed private key, one with a
// text that is no key and one with no key item.
class CertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sec_keys_XXXXXX";
    // mkdtemp writes the chosen name into the array, which therefore has to be writable.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    // The stream is a temporary, so the file is written and closed before its mode is changed.
    std::ofstream(dir_ / "jurix.ini") << "ServerName=CN=Server1/O=Example\n";
    ::chmod((dir_ / "jurix.ini").c_str(), 0600);
    ::setenv("JURIX_DATA", dir_.c_str(), 1);
    // Taken before the store is made, so a handle leaked from there on would show.
    before_ = jurix::handles().counts();

    key_.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key_);
    auto file = jurix::store::DbFile::create(dir_ / "certstore.jdb", {}, {});
    ASSERT_TRUE(file) << file.error().message;
    const fs::path dir = dir_;
    // Captures a copy of the path, so the source does not depend on the fixture.
    jurix::store::KeySource seal = [dir] { return jurix::store::SealKey::of(dir, true); };
    // Saving gives the note its id, which the tests use to open it.
    auto save = [&](std::vector<jurix::store::Item> items) {
      jurix::store::Note n;
      n.items = std::move(items);
      EXPECT_TRUE((*file)->save(n, seal));
      return n.id;
    };
    using jurix::store::make_text;
    with_key_ = save({make_text("Form", "KeyFile"),
                      make_text("PrivateKey", pem_of(key_.get()), jurix::store::kFlagSealed)});
    // This text is not sealed, so reading it gets as far as parsing the key and fails there.
    not_a_key_ = save({make_text("Form", "KeyFile"), make_text("PrivateKey", "not a key")});
    no_item_ = save({make_text("Form", "KeyFile")});
  }
  void TearDown() override {
    EXPECT_EQ(jurix::handles().counts(), before_) << "a handle was left open";
    ::unsetenv("JURIX_DATA");
    fs::remove_all(dir_);
  }

  // Note and database are closed before returning, so a key object has to stand on its own without
  // them. On success the caller frees it.
  JSTATUS read_key(JNOTEID id, JKEYOBJ* key) {
    JHANDLE db = 0, note = 0;
    uint64_t reserved = 0;
    EXPECT_EQ(CertStoreDbOpen("", &reserved, 0, &db), 0);
    EXPECT_EQ(jurix_note_open(db, id, 0, &note), 0);
    uint16_t out = 7;  // the three outputs point at one value
    JSTATUS s = CertStoreReadSecKeyFromItem(note, "PrivateKey", 0, key, &out, &out, &out);
    jurix_note_close(note);
    jurix_db_close(db);
    return s;
  }

  fs::path dir_;
  std::array<uint32_t, JURIX_HANDLE_KINDS> before_{};
  // The original key, kept to compare with the one that comes back.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  JNOTEID with_key_ = 0, not_a_key_ = 0, no_item_ = 0;
};

TEST_F(CertStore, OpensInTheDataDirectory) {
  JHANDLE db = 0;
  uint64_t reserved = 0;
  ASSERT_EQ(CertStoreDbOpen("", &reserved, 0, &db), 0);
  char expanded[256] = {};
  ASSERT_EQ(jurix_db_path(db, nullptr, expanded), 0);
  EXPECT_EQ(fs::path(expanded).filename(), "certstore.jdb");
  jurix_db_close(db);
}

TEST_F(CertStore, SealedKeyComesBackAsPemThatOpenSslLoads) {
  JKEYOBJ key = 0;
  ASSERT_EQ(read_key(with_key_, &key), 0);
  ASSERT_NE(key, 0u);
  JSECBUFFER pem{};
  ASSERT_EQ(SECGetKeyObjectAsPEM(key, &pem), 0);
  ASSERT_NE(pem.data, nullptr);
  // Reads the buffer in place, so pem may be freed only after the key is loaded.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data, static_cast<int>(pem.length)),
                                                 &BIO_free);
  EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(loaded, nullptr);
  // Compares the keys themselves, so a difference in how the PEM is written would not matter.
  EXPECT_EQ(EVP_PKEY_eq(loaded, key_.get()), 1);
  EVP_PKEY_free(loaded);

  // Freed twice, by the record and by a copy of it: nothing breaks, nothing stays open.
  JSECBUFFER copy = pem;
  jurix_sec_buffer_free(&pem);
  EXPECT_EQ(pem.data, nullptr);
  jurix_sec_buffer_free(&pem);
  jurix_sec_buffer_free(&copy);
  // The first free clears key, so the copy is what still holds the old handle.
  JKEYOBJ stale = key;
  jurix_key_object_free(&key);
  EXPECT_EQ(key, 0u);
  jurix_key_object_free(&stale);
  JSECBUFFER none{};
  EXPECT_EQ(SECGetKeyObjectAsPEM(stale, &none), JERR_BAD_HANDLE);
  EXPECT_EQ(none.data, nullptr);
}

TEST_F(CertStore, NoKeyMeansAStatusAndNoKeyObject) {
  JKEYOBJ key = 0;
  EXPECT_EQ(read_key(not_a_key_, &key), jurix::sec::kBadKey);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(read_key(no_item_, &key), jurix::sec::kNoKeyItem);
  EXPECT_EQ(key, 0u);
  // 12345 is not a handle this test has opened, so the call must refuse it before looking for the
  // item.
  uint16_t out = 0;
  EXPECT_EQ(CertStoreReadSecKeyFromItem(12345, "PrivateKey", 0, &key, &out, &out, &out),
            JERR_BAD_HANDLE);
}

TEST_F(CertStore, FaultSettingApplies) {
  // Added to the settings while the library is in use. The key can still be read; the export named
  // in the setting is what fails, and it hands out no buffer.
  std::ofstream(dir_ / "jurix.ini", std::ios::app) << "JurixFault.SECGetKeyObjectAsPEM=0x0503\n";
  ::usleep(30000);  // past the settings' re-check interval
  JKEYOBJ key = 0;
  ASSERT_EQ(read_key(with_key_, &key), 0);
  JSECBUFFER pem{};
  EXPECT_EQ(SECGetKeyObjectAsPEM(key, &pem), jurix::sec::kKeyExport);
  EXPECT_EQ(pem.data, nullptr);
  jurix_key_object_free(&key);
}

TEST(IdpContext, CreateTerminateAndMisuse) {
  uint32_t ctx = 0;
  ASSERT_EQ(jurix_idp_context(&ctx, JURIX_IDP_CONTEXT_CREATE), 0);
  ASSERT_NE(ctx, 0u);
  // Keeps the handle's value, since terminating sets ctx to zero; the second attempt with it must
  // be refused.
  uint32_t again = ctx;
  EXPECT_EQ(jurix_idp_context(&ctx, JURIX_IDP_CONTEXT_TERMINATE), 0);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(jurix_idp_context(&again, JURIX_IDP_CONTEXT_TERMINATE), JERR_BAD_HANDLE);
  // 3 is neither creating nor terminating and has a status of its own.
  EXPECT_EQ(jurix_idp_context(&ctx, 3), jurix::sec::kIdpMode);
  EXPECT_EQ(jurix_idp_context(nullptr, JURIX_IDP_CONTEXT_CREATE), JERR_BAD_ARGUMENT);
  EXPECT_EQ(jurix::handles().counts()[JURIX_KIND_IDP_CONTEXT], 0u);
}

}  // namespace
