#pragma once
// PEM files the administrator names on the command line: certificates and private keys, read with
// a size limit and wiped from memory when they may hold a key.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "jurixadm.hpp"

namespace jurixadm {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A file's text, wiped when it goes (it may be a private key).
struct FileText {
  std::string bytes;
  ~FileText();
};

// The file named by `option` (its name goes into every message).
tl::expected<void, VerbError> read_pem_file(const std::string& option, const std::string& path, FileText& to);

// The certificates of a PEM file in their order, each as PEM text and parsed; at least one.
struct Certificates {
  std::vector<std::string> pems;
  std::vector<Cert> certs;
};
tl::expected<Certificates, VerbError> read_certificates(const std::string& option, const std::string& path);

}  // namespace jurixadm
