// RESP2 request encoding and reply decoding of the cache's Redis client.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "kavri/store/cache_db/redis.h"
#include "kavri/rt/text.h"

namespace kavri::cache_db::detail {
namespace {

// A hostile or broken peer could otherwise nest arrays until the stack runs
// out; no reply of ours nests deeper than two.
constexpr int MAX_REPLY_DEPTH = 64;

// Python's repr() of a bytes value, the form the protocol messages use.
std::string bytes_literal_of(std::string_view data) {
  const bool has_single = data.find('\'') != std::string_view::npos;
  const bool has_double = data.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "b";
  out += quote;
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

// A signed decimal integer, nothing around it. Anything else (an empty line
// included) is a number-format failure, kept apart from transport and reply
// errors so that it neither retries nor latches.
std::int64_t parse_decimal(const std::string& line) {
  std::int64_t value = 0;
  const char* first = line.data();
  const char* last = first + line.size();
  const bool digits_follow = !line.empty() && (line[0] != '-' || line.size() > 1);
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (!digits_follow || ec != std::errc() || ptr != last || line[0] == '+') {
    throw rt::ValueError("invalid literal for int() with base 10: " + bytes_literal_of(line));
  }
  return value;
}

}  // namespace

std::string bytes_literal(unsigned char byte) {
  return bytes_literal_of(std::string(1, static_cast<char>(byte)));
}

std::string pack_command(const RespCommand& parts) {
  std::size_t size = 16;
  for (const auto& p : parts) size += p.data().size() + 24;
  std::string out;
  out.reserve(size);
  out += '*';
  out += std::to_string(parts.size());
  out += "\r\n";
  for (const auto& p : parts) {
    out += '$';
    out += std::to_string(p.data().size());
    out += "\r\n";
    out += p.data();
    out += "\r\n";
  }
  return out;
}

void RespReader::fill() {
  // Consumed bytes leave the front of the buffer in bulk, not per reply.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= RECV_CHUNK_BYTES)) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  char chunk[RECV_CHUNK_BYTES];
  const std::size_t n = sock_->recv_some(chunk, sizeof chunk);
  if (n == 0) throw rt::ConnectionError("redis connection closed");
  buf_.append(chunk, n);
}

std::string RespReader::read_exact(std::size_t n) {
  if (n == 0) return {};
  while (buf_.size() - start_ < n) fill();
  std::string out = buf_.substr(start_, n);
  start_ += n;
  if (scan_ < start_) scan_ = start_;
  return out;
}

std::string RespReader::readline(std::size_t max) {
  for (;;) {
    // A CR at the end of the scanned part may pair with an LF still to come.
    std::size_t from = scan_ > start_ ? scan_ - 1 : start_;
    const std::size_t pos = buf_.find("\r\n", from);
    if (pos != std::string::npos) {
      if (pos - start_ > max) throw RedisCacheError("redis reply exceeds the line limit");
      std::string line = buf_.substr(start_, pos - start_);
      start_ = pos + 2;
      scan_ = start_;
      return line;
    }
    // Still no CR LF: a line that can no longer fit ends here, not in memory.
    const std::size_t pending = buf_.size() - start_;  // the line so far, perhaps with its CR
    if (pending > max && pending - max > 1) throw RedisCacheError("redis reply exceeds the line limit");
    scan_ = buf_.size();
    fill();
  }
}

void RespReader::charge(std::size_t n) {
  if (n > limits_.reply_bytes - reply_used_) throw RedisCacheError("redis reply exceeds the size limit");
  reply_used_ += n;
}

RespValue RespReader::read() {
  reply_used_ = 0;
  return read_value(0);
}

RespValue RespReader::read_value(int depth) {
  const std::string type = read_exact(1);
  charge(sizeof(RespValue));
  switch (type[0]) {
    case '+': {
      std::string line = readline(limits_.line_bytes);
      charge(line.size());
      return RespValue::text(rt::text::decode_utf8(line));
    }
    case '-':
      throw RedisCacheError(rt::text::decode_utf8(readline(limits_.line_bytes)));
    case ':':
      return RespValue::integer_value(parse_decimal(readline(limits_.number_line_bytes)));
    case '$': {
      const std::int64_t length = parse_decimal(readline(limits_.number_line_bytes));
      if (length == -1) return RespValue::nil();
      if (length < 0) throw RedisCacheError("invalid redis bulk length: " + std::to_string(length));
      if (static_cast<std::uint64_t>(length) > limits_.bulk_bytes)
        throw RedisCacheError("redis reply exceeds the bulk string limit: " + std::to_string(length));
      charge(static_cast<std::size_t>(length));
      std::string data = read_exact(static_cast<std::size_t>(length));
      read_exact(2);  // the CR LF behind the data, not checked
      return RespValue::bytes(std::move(data));
    }
    case '*': {
      const std::int64_t count = parse_decimal(readline(limits_.number_line_bytes));
      if (count == -1) return RespValue::nil();
      if (count < 0) throw RedisCacheError("invalid redis array length: " + std::to_string(count));
      if (count > limits_.array_elements)
        throw RedisCacheError("redis reply exceeds the array limit: " + std::to_string(count));
      if (depth >= MAX_REPLY_DEPTH) throw RedisCacheError("redis reply nested too deeply");
      std::vector<RespValue> items;
      // The count comes from the peer: never reserve more than a page ahead.
      items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1024)));
      for (std::int64_t i = 0; i < count; ++i) items.push_back(read_value(depth + 1));
      return RespValue::list_value(std::move(items));
    }
    default:
      throw RedisCacheError("unexpected redis response prefix: " +
                            bytes_literal(static_cast<unsigned char>(type[0])));
  }
}

}  // namespace kavri::cache_db::detail
