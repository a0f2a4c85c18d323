// The file-header check of a package (see file_header.hpp). SQLite's header is 100 bytes at the
// start of the file; its page size and page count fix how long an intact file is, so a truncated
// copy is refused with both lengths before SQLite would read a missing page as corruption.
#include "file_header.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "quarn/support/format.hpp"

namespace quarn::package {

namespace {

using support::format;

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

PackageResult<void> check_file_header(const std::filesystem::path& path, const std::string& shown) {
  std::error_code error;
  const auto file_size = std::filesystem::file_size(path, error);
  if (error) {
    return std::unexpected(
        PackageError{format("cannot open package '{}': {}", shown, error.message())});
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(PackageError{format("cannot open package '{}': unreadable", shown)});
  }
  std::array<unsigned char, 100> header{};
  file.read(reinterpret_cast<char*>(header.data()), header.size());
  const auto got = static_cast<std::size_t>(file.gcount());
  static constexpr char MAGIC[] = "SQLite format 3";  // with its terminating zero byte
  if (got < sizeof MAGIC || std::memcmp(header.data(), MAGIC, sizeof MAGIC) != 0) {
    return std::unexpected(
        PackageError{format("'{}' is not a quarn package: not an SQLite database", shown)});
  }
  if (got < header.size()) {
    return std::unexpected(PackageError{
        format("package '{}' is truncated: {} of at least 100 bytes", shown, file_size)});
  }
  std::uint64_t page_size = big_endian(&header[16], 2);
  if (page_size == 1) page_size = 65536;
  const std::uint32_t page_count = big_endian(&header[28], 4);
  const bool count_valid = big_endian(&header[24], 4) == big_endian(&header[92], 4);
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(
        PackageError{format("package '{}' is corrupt: invalid page size {}", shown, page_size)});
  }
  const std::uint64_t expected = page_size * page_count;
  if (count_valid && file_size < expected) {
    return std::unexpected(PackageError{
        format("package '{}' is truncated: {} of {} bytes", shown, file_size, expected)});
  }
  return {};
}

}  // namespace quarn::package
