// An output stream that writes gzip (RFC 1952) to another stream, for exports a user asks to be
// compressed (`quarn trace -o trace.json.gz`); trace viewers open gzip files directly.
//
//   GzipStream gzip(file);
//   gzip << json;
//   if (auto done = gzip.finish(); !done) ...   // the end of the gzip member, then flushed
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>

namespace quarn::tools {

class GzipStream : public std::ostream {
 public:
  // Compresses into `out`, which must outlive this stream.
  explicit GzipStream(std::ostream& out);
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() override;

  // Ends the compressed data and flushes it to the underlying stream; a failure of zlib or of
  // the underlying stream is reported here (writes before only set the stream's failure state).
  [[nodiscard]] std::expected<void, std::string> finish();
  // Bytes handed to the underlying stream so far.
  [[nodiscard]] std::uint64_t compressed_bytes() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

// True when `path` names a gzip file ("….gz").
[[nodiscard]] bool is_gzip_path(std::string_view path);

}  // namespace quarn::tools
