/*
 * Reads PEM files into memory under a size limit and splits a certificate file into its
 * certificates, keeping each both parsed and as PEM text written anew from the parsed form. The
 * raw text lives in a FileText, whose destructor overwrites it. OpenSSL's error queue decides
 * whether reading stopped at the end of the file or at a damaged block.
 */
#include "pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <fstream>

namespace jurixadm {
namespace {

constexpr std::streamsize kMaxPemFile = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Returns an empty string on failure, which the caller tests for. Trailing line feeds are cut.
std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

}  // namespace

FileText::~FileText() {
  // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimised
  // away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

tl::expected<void, VerbError> read_pem_file(const std::string& option, const std::string& path, FileText& to) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(fmt::format("{} {}: cannot read the file", option, path));
  // Room for one byte above the limit tells a file of exactly 1 MiB, which is accepted, from a
  // longer one. Sizing the buffer once also means that the text is not left behind in smaller
  // buffers given up during growth.
  to.bytes.assign(static_cast<size_t>(kMaxPemFile) + 1, '\0');
  in.read(to.bytes.data(), kMaxPemFile + 1);
  const std::streamsize n = in.gcount();
  if (n > kMaxPemFile) return failure(fmt::format("{} {}: larger than a PEM file can sensibly be", option, path));
  to.bytes.resize(static_cast<size_t>(n));
  return {};
}

tl::expected<Certificates, VerbError> read_certificates(const std::string& option, const std::string& path) {
  FileText text;
  if (auto r = read_pem_file(option, path, text); !r) return tl::unexpected(r.error());
  // The BIO reads from text.bytes without copying, so text is declared first and outlives it.
  Bio bio(BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.bytes.size())));
  if (!bio) return failure("out of memory");
  Certificates out;
  // An error left by an earlier OpenSSL call must not be taken for the reason this loop ends.
  ERR_clear_error();
  for (;;) {
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    std::string pem = cert_pem(cert.get());
    if (pem.empty()) return failure(fmt::format("{} {}: a certificate cannot be written as PEM", option, path));
    out.pems.push_back(std::move(pem));
    out.certs.push_back(std::move(cert));
  }
  // The loop ends at the end of the text ("no start line") or at a block that does not parse.
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  const bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (!at_end || out.pems.empty())
    return failure(fmt::format("{} {}: not a PEM file of certificates{}", option, path,
                               out.pems.empty() ? "" : fmt::format(" (certificate {} does not parse)", out.pems.size() + 1)));
  return out;
}

}  // namespace jurixadm
