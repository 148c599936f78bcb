// The compiled formula as a block of bytes, for the memory handle the C interface hands out.
//
// The block keeps the source text and is compiled again when read: the text is small, compiling
// it is cheap next to the search it serves, and a block can never hold a tree that the parser
// would not have built. A checksum catches a block that was damaged or cut on the way.
//
//   offset 0   4 bytes  "JXF1"
//   offset 4   4 bytes  length of the source text, little-endian
//   offset 8   n bytes  the source text
//   offset 8+n 8 bytes  FNV-1a 64 of the bytes before it, little-endian

#include <cstdint>
#include <cstring>

#include "formula/formula.hpp"
#include "formula/program.hpp"

namespace jurix::formula {
namespace {

constexpr std::string_view kMagic{"JXF1"};
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTrailer = 8;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_le(std::string_view in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

tl::unexpected<CompileError> damaged(std::string message) {
  return tl::unexpected<CompileError>(CompileError{ErrorKind::DamagedBlock, 0, std::move(message)});
}

}  // namespace

std::string Formula::serialize() const {
  const std::string& source = program_->source;
  std::string block;
  block.reserve(kHeader + source.size() + kTrailer);
  block += kMagic;
  put_le(block, source.size(), 4);
  block += source;
  put_le(block, fnv1a(block), 8);
  return block;
}

tl::expected<Formula, CompileError> deserialize(std::string_view block) {
  if (block.size() < kHeader + kTrailer || block.substr(0, kMagic.size()) != kMagic)
    return damaged("not a compiled formula");
  const std::uint64_t length = get_le(block.substr(4), 4);
  if (length != block.size() - kHeader - kTrailer) return damaged("compiled formula has the wrong length");
  const std::string_view body = block.substr(0, kHeader + length);
  if (get_le(block.substr(kHeader + length), 8) != fnv1a(body))
    return damaged("compiled formula fails its checksum");
  return compile(block.substr(kHeader, length));
}

}  // namespace jurix::formula
