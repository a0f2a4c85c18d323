// Output files of the tool: a PartialFile with a stream buffer over its descriptor that keeps
// the error number of the first failed write, so that the message can say why.
#include "output_file.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "quarn/package/partial_file.hpp"

namespace quarn::tools {

namespace {

// Buffered writes to a descriptor; after a failure every further write fails too.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  // The error number of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (error_ != 0) return false;
    const char* at = pbase();
    while (at < pptr()) {
      const ssize_t written = ::write(descriptor_, at, static_cast<std::size_t>(pptr() - at));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        return false;
      }
      at += written;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
  }

  int descriptor_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

}  // namespace

struct OutputFile::State {
  explicit State(package::PartialFile partial)
      : file(std::move(partial)), buffer(file.descriptor()), stream(&buffer) {}
  package::PartialFile file;
  DescriptorBuffer buffer;
  std::ostream stream;
};

std::expected<OutputFile, std::string> OutputFile::create(
    const std::filesystem::path& target, std::span<const std::filesystem::path> inputs,
    PartialFileWatch* watch) {
  const auto resolved = package::output_target(target, inputs);
  if (!resolved) return std::unexpected(resolved.error());
  if (watch != nullptr) watch->watch(*resolved);
  auto file = package::PartialFile::create(*resolved, inputs);
  if (!file) return std::unexpected(file.error());
  return OutputFile(std::make_unique<State>(std::move(*file)));
}

OutputFile::OutputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

std::ostream& OutputFile::stream() {
  return state_->stream;
}

std::expected<void, std::string> OutputFile::commit() {
  state_->stream.flush();
  if (!state_->stream) {
    const int error = state_->buffer.error();
    return std::unexpected("write: " + (error != 0 ? std::generic_category().message(error)
                                                   : std::string("the output stream failed")));
  }
  return state_->file.commit();
}

}  // namespace quarn::tools
