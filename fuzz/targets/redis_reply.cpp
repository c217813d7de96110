// The Redis reply reader over bytes a server sends: any stream either decodes into
// replies or fails with one of the reader's own errors, within its memory bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kavri/store/cache_db/redis.h"

namespace {

namespace cd = kavri::cache_db;

// Hands out the input in chunks whose sizes the input's first byte chooses, then
// end of stream.
class InputStream : public cd::detail::RedisSocket {
 public:
  InputStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  void send_all(std::string_view) override {}
  std::size_t recv_some(char* buffer, std::size_t max) override {
    const std::size_t n = std::min({chunk_, max, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void close() noexcept override {}

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  InputStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  // Small bounds, so that a reply over them is found without feeding gigabytes.
  cd::detail::RespLimits limits;
  limits.bulk_bytes = 1 << 16;
  limits.line_bytes = 1 << 12;
  limits.array_elements = 1 << 12;
  limits.reply_bytes = 1 << 20;
  cd::detail::RespReader reader(stream, limits);
  try {
    for (;;) reader.read();
  } catch (const cd::RedisCacheError&) {
  } catch (const kavri::rt::ConnectionError&) {
  } catch (const kavri::rt::ValueError&) {
  }
  return 0;
}
