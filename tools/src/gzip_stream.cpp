// The gzip stream (see gzip_stream.hpp): a stream buffer that collects the text in a block of its
// own, deflates full blocks into the underlying stream, and at `finish` deflates the rest with the
// gzip trailer. zlib writes the gzip header and trailer itself when its window bits are 16 + 15.
#include "gzip_stream.hpp"

#include <zlib.h>

#include <streambuf>
#include <vector>

namespace quarn::tools {

namespace {

constexpr std::size_t BLOCK_BYTES = 1 << 16;
// 15 window bits, plus 16: a gzip header and trailer instead of zlib's own.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr int MEMORY_LEVEL = 8;
// The fastest level: a trace's JSON repeats itself so much that it still shrinks about
// thirtyfold, at several times the speed of the default level.
constexpr int COMPRESSION_LEVEL = Z_BEST_SPEED;

}  // namespace

class GzipStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::ostream& out) : out_(out), input_(BLOCK_BYTES), output_(BLOCK_BYTES) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ready_ = deflateInit2(&stream_, COMPRESSION_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ready_) error_ = "cannot start gzip compression";
    setp(input_.data(), input_.data() + input_.size());
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override {
    if (ready_) deflateEnd(&stream_);
  }

  std::expected<void, std::string> finish() {
    if (!finished_) {
      deflate_pending(Z_FINISH);
      finished_ = true;
      out_.flush();
      if (error_.empty() && !out_) error_ = "write failed";
    }
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }
  std::uint64_t compressed_bytes() const { return compressed_; }

 protected:
  int_type overflow(int_type c) override {
    if (!deflate_pending(Z_NO_FLUSH)) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return error_.empty() ? 0 : -1; }

 private:
  // Deflates what the buffer holds (and, with Z_FINISH, ends the data); false after a failure.
  bool deflate_pending(int flush) {
    if (!ready_ || finished_ || !error_.empty()) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(pbase());
    stream_.avail_in = static_cast<uInt>(pptr() - pbase());
    int status = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
      stream_.avail_out = static_cast<uInt>(output_.size());
      status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) {
        error_ = "gzip compression failed";
        return false;
      }
      const std::size_t produced = output_.size() - stream_.avail_out;
      out_.write(output_.data(), static_cast<std::streamsize>(produced));
      compressed_ += produced;
      if (!out_) {
        error_ = "write failed";
        return false;
      }
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    setp(input_.data(), input_.data() + input_.size());
    return true;
  }

  std::ostream& out_;
  std::vector<char> input_;
  std::vector<char> output_;
  z_stream stream_{};
  bool ready_ = false;
  bool finished_ = false;
  std::string error_;
  std::uint64_t compressed_ = 0;
};

GzipStream::GzipStream(std::ostream& out)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(out)) {
  rdbuf(buffer_.get());
}

GzipStream::~GzipStream() = default;

std::expected<void, std::string> GzipStream::finish() {
  return buffer_->finish();
}

std::uint64_t GzipStream::compressed_bytes() const {
  return buffer_->compressed_bytes();
}

bool is_gzip_path(std::string_view path) {
  return path.size() > 3 && path.substr(path.size() - 3) == ".gz";
}

}  // namespace quarn::tools
