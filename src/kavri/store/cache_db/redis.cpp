// Redis addresses, sockets, the connection pool with its fail-fast runner, and
// the backend's commands.

#include "kavri/store/cache_db/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/errors.h"
#include "kavri/rt/urlparse.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::cache_db {
namespace detail {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.cache_db");
  return log;
}

// ---- URL splitting ---------------------------------------------------------

[[noreturn]] void invalid(std::string message) { throw errors::InvalidArgumentsError(std::move(message)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds A to Z alone and leaves other bytes as they are, so the result does not depend on the
// process locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The generic-syntax parts of a URL (RFC 3986), split the way the address
// parser and the redaction need them.
struct SplitUrl {
  std::string scheme;  // lower case; empty when the URL has none
  std::string netloc;  // the authority, without "//"
  std::string path;
  std::string query;
  std::string fragment;
};

bool is_ipv6_literal(const std::string& host) {
  std::string address = host;
  const auto pct = host.find('%');
  if (pct != std::string::npos) {
    // A zone id follows the address; it must not be empty or hold a "/".
    const std::string zone = host.substr(pct + 1);
    if (zone.empty() || zone.find('/') != std::string::npos) return false;
    // inet_pton does not accept a zone id, so just the part before "%" is tested: for
    // "fe80::1%eth0" that is "fe80::1".
    address = host.substr(0, pct);
  }
  in6_addr out{};
  return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

void check_bracketed_host(const std::string& host) {
  if (!host.empty() && host[0] == 'v') {
    // IPvFuture: "v" hex-digits "." something.
    std::size_t i = 1;
    while (i < host.size() && std::isxdigit(static_cast<unsigned char>(host[i]))) ++i;
    // At least one hex digit, a dot and one more character are needed. "v1.x" passes with i at 2,
    // while "v.x" stops at i 1 and "v1." has nothing after the dot.
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size()) {
      throw errors::InvalidArgumentsError("IPvFuture address is invalid");
    }
    return;
  }
  if (!is_ipv6_literal(host)) invalid("Invalid IPv6 URL");
}

SplitUrl split_url(std::string_view url) {
  SplitUrl out;
  const auto colon = url.find(':');
  // Whatever stands before the first colon is a scheme if it starts with a letter and holds just
  // scheme characters. So "localhost:6379" splits into scheme "localhost" and path "6379", which
  // parse_redis_url then rejects as an unsupported scheme.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0])) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = url[i];
      if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.scheme = ascii_lower(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    // The authority runs to the first "/", "?" or "#", so these characters must be percent-encoded
    // inside a user name or password.
    const auto end = url.find_first_of("/?#");
    out.netloc = std::string(url.substr(0, end));
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) invalid("Invalid IPv6 URL");
    if (open) {
      // The last "@" separates the user info from the host, the same rule that user_info and
      // host_info follow. The three must agree, or the host checked here would differ from the
      // host later connected to.
      const auto at = out.netloc.rfind('@');
      const std::string hostinfo = at == std::string::npos ? out.netloc : out.netloc.substr(at + 1);
      const auto br = hostinfo.find('[');
      if (br == std::string::npos || br != 0) invalid("Invalid IPv6 URL");
      const std::string bracketed = hostinfo.substr(br + 1);
      const auto rb = bracketed.find(']');
      const std::string host = bracketed.substr(0, rb);
      const std::string after = rb == std::string::npos ? std::string() : bracketed.substr(rb + 1);
      if (rb == std::string::npos) invalid("Invalid IPv6 URL");
      // After the closing bracket there may be nothing or a port, so "[::1]:6380" passes and
      // "[::1]x" does not.
      if (!after.empty() && after[0] != ':') invalid("Invalid IPv6 URL");
      check_bracketed_host(host);
    }
  }
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment. "/a?b#c?d" gives path "/a", query "b" and fragment "c?d".
  const auto hash = url.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  const auto q = url.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  out.path = std::string(url);
  return out;
}

struct UserInfo {
  std::optional<std::string> username;  // raw, as written
  std::optional<std::string> password;  // raw; absent without a ":"
};

UserInfo user_info(const std::string& netloc) {
  UserInfo out;
  const auto at = netloc.rfind('@');
  if (at == std::string::npos) return out;
  const std::string info = netloc.substr(0, at);
  // The first colon ends the user name, so a password may contain colons: "u:p:q@h" gives "u" and
  // "p:q". With ":pw@h" the user name is present but empty, which parse_redis_url treats as
  // absent.
  const auto colon = info.find(':');
  if (colon == std::string::npos) {
    out.username = info;
  } else {
    out.username = info.substr(0, colon);
    out.password = info.substr(colon + 1);
  }
  return out;
}

struct HostInfo {
  std::optional<std::string> hostname;  // lower case, brackets dropped
  std::optional<std::string> port_text;
};

HostInfo host_info(const std::string& netloc) {
  const auto at = netloc.rfind('@');
  const std::string hostinfo = at == std::string::npos ? netloc : netloc.substr(at + 1);
  std::string host;
  std::string port;
  const auto br = hostinfo.find('[');
  if (br != std::string::npos) {
    const std::string bracketed = hostinfo.substr(br + 1);
    const auto rb = bracketed.find(']');
    // For "[::1]:6380" the host is "::1" and the rest is ":6380", which yields port "6380".
    // Without brackets the first colon splits host from port, so an IPv6 address has to be
    // bracketed.
    host = bracketed.substr(0, rb);
    if (rb != std::string::npos) {
      const std::string rest = bracketed.substr(rb + 1);
      const auto colon = rest.find(':');
      if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
  } else {
    const auto colon = hostinfo.find(':');
    host = hostinfo.substr(0, colon);
    if (colon != std::string::npos) port = hostinfo.substr(colon + 1);
  }
  HostInfo out;
  if (!host.empty()) {
    // A zone id keeps its spelling; only the address is folded.
    const auto pct = host.find('%');
    out.hostname = pct == std::string::npos ? ascii_lower(host) : ascii_lower(host.substr(0, pct)) + host.substr(pct);
  }
  // An empty port, as in "host:", counts as no port at all.
  if (!port.empty()) out.port_text = port;
  return out;
}

std::optional<std::int64_t> read_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  bool digits = true;
  for (char c : *text) digits = digits && is_ascii_digit(c);
  if (!digits) invalid("Port could not be cast to integer value as " + rt::pyfmt::py_repr(*text));
  // Leading zeros are digits too; more than a handful of them is out of range.
  std::size_t first = text->find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : text->substr(first);
  // The length is checked before the conversion, so stoll sees at most five digits and cannot
  // overflow. "0006380" is cut to "6380" and accepted, and "000" becomes "0". Zero is returned as
  // it is, and the callers decide what it means.
  if (significant.size() > 5 || std::stoll(significant) > 65535) invalid("Port out of range 0-65535");
  return std::stoll(significant);
}

// Form-encoded query pairs; pairs without "=" or with an empty value are dropped.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The condition includes the end position so that the last pair is handled too. Without a
  // further "&", `pos` becomes size + 1 and the loop ends; an empty query makes one pass whose
  // empty pair is dropped.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    const auto eq = pair.find('=');
    if (pair.empty() || eq == std::string::npos || eq + 1 == pair.size()) continue;
    auto plus_to_space = [](std::string s) {
      for (char& c : s) {
        if (c == '+') c = ' ';
      }
      return s;
    };
    // Plus signs become spaces before the percent-decoding, so an encoded "%2B" survives as a real
    // plus: "1+2%2B" decodes to "1 2+". Splitting on "&" and "=" also comes first, so that encoded
    // separators stay part of the text.
    out.emplace_back(kavri::rt::urlparse::unquote(plus_to_space(pair.substr(0, eq))),
                     kavri::rt::urlparse::unquote(plus_to_space(pair.substr(eq + 1))));
  }
  return out;
}

std::int64_t read_db(const std::string& text) {
  const std::string s = rt::text::strip(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // A sign alone, or text that is blank after stripping, has no digits left and fails here.
  bool ok = i < s.size();
  for (std::size_t j = i; j < s.size(); ++j) ok = ok && is_ascii_digit(s[j]);
  std::int64_t value = 0;
  if (ok) {
    try {
      // stoll throws when the number does not fit; the catch turns that into the same argument
      // error as non-digits, quoting the text as it was given.
      value = std::stoll(s);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) invalid("invalid literal for int() with base 10: " + rt::pyfmt::py_repr(text));
  return value;
}

// ---- Sockets -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Deadlines use the steady clock, so setting the system time does not stretch or shorten a wait.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void raise_timeout() { throw rt::TimeoutError("timed out"); }

// Waits until fd is ready for events or the deadline passes (TimeoutError).
void wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) raise_timeout();
    pollfd p{fd, events, 0};
    // The remaining time was cut to whole milliseconds, so one is added back: 2.7 ms left gives a
    // poll of 3 ms rather than 2, which avoids waking just short of the deadline.
    const int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
    // Error and hang-up conditions also count as ready. The caller then repeats its socket call,
    // and that call reports the actual failure.
    if (rc > 0) return;
    if (rc == 0) {
      if (Clock::now() >= deadline) raise_timeout();
      continue;
    }
    // A signal is not a failure; the loop works out the remaining time again, so interruptions do
    // not extend the deadline.
    if (errno != EINTR) rt::raise_errno();
  }
}

// Owns a non-blocking descriptor. Each operation tries the system call first and polls when the
// kernel has no room or no data.
class PlainSocket : public RedisSocket {
 public:
  explicit PlainSocket(int fd) : fd_(fd) {}
  ~PlainSocket() override { close(); }

  void send_all(std::string_view data) override {
    // One deadline covers the whole buffer and is not restarted by partial progress. It is looked
    // at when the socket has to be waited for.
    const auto deadline = deadline_after(CONNECT_TIMEOUT_S);
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) rt::raise_errno();
      wait_fd(fd_, POLLOUT, deadline);
    }
  }

  std::size_t recv_some(char* buffer, std::size_t max) override {
    const auto deadline = deadline_after(CONNECT_TIMEOUT_S);
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, max, 0);
      // A result of 0 means the peer has closed its side. It is handed on as 0, not raised, so
      // callers must pass a `max` above zero to tell the cases apart.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) rt::raise_errno();
      wait_fd(fd_, POLLIN, deadline);
    }
  }

  void close() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close harmless. Otherwise the destructor, running
    // after an explicit close, could close an unrelated file that was given the same number.
    fd_ = -1;
  }

 private:
  int fd_;
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// closed peer and would end the process; this one sends with MSG_NOSIGNAL.
int bio_write(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  // Flags from the previous call must go first, or OpenSSL could take a hard failure for a request
  // to retry. Setting the flag again on a blocked send is what makes SSL_get_error report that it
  // wants to write, which wait_or_raise turns into a poll.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// The TLS handshake flushes its BIO and treats a result other than success as an error. Nothing is
// buffered here, so flush simply reports success.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised. No destroy
  // callback is registered, so freeing the BIO leaves the descriptor open for TlsSocket to close.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* nosignal_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavri redis socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  // The rest of the queue is dropped after taking the oldest entry, since leftovers would be
  // mistaken for the result of a later call on this thread.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The verifying client context: the platform's trusted roots, peer
// verification on. Made once, shared by every TLS connection.
SSL_CTX* client_tls_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // A peer that closes without close_notify reads as a plain end of stream.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return c;
  }();
  // The outcome of the one creation attempt is kept even when it is null, so the test stands
  // outside the initialiser and each call makes it.
  if (ctx == nullptr) throw rt::OSError("TLS client context could not be created");
  return ctx;
}

class TlsSocket : public RedisSocket {
 public:
  // The constructor owns `fd` from the start. A destructor does not run for an object whose
  // constructor threw, which is why both failure paths close the descriptor by hand.
  TlsSocket(int fd, const std::string& host) : fd_(fd) {
    ssl_ = SSL_new(client_tls_context());
    if (ssl_ == nullptr) {
      ::close(fd_);
      throw rt::OSError(openssl_error_text("TLS connection could not be created"));
    }
    BIO* bio = BIO_new(nosignal_bio_method());
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      ::close(fd_);
      throw rt::OSError(openssl_error_text("TLS connection could not be created"));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
    // The same BIO serves both directions, and the SSL object takes over its single reference, so
    // SSL_free releases it and it must not be freed separately.
    SSL_set_bio(ssl_, bio, bio);
    in6_addr a6{};
    in_addr a4{};
    // An address and a name need different checks. An IP literal is matched against the address
    // entries of the certificate and sends no server name, because that TLS extension carries DNS
    // names. A host name is both sent to the server and matched against the certificate. Both must
    // be set before handshake(), where the verification happens.
    const bool is_ip = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  ~TlsSocket() override { close(); }

  void handshake() {
    const auto deadline = deadline_after(CONNECT_TIMEOUT_S);
    for (;;) {
      // SSL_get_error consults the thread's error queue, so an old entry would give this call the
      // wrong classification. errno is zeroed for a similar reason: wait_or_raise reads a zero as
      // a peer that closed without a system error.
      ERR_clear_error();
      errno = 0;
      const int rc = SSL_connect(ssl_);
      if (rc == 1) return;
      wait_or_raise(rc, deadline, "TLS handshake failed");
    }
  }

  void send_all(std::string_view data) override {
    const auto deadline = deadline_after(CONNECT_TIMEOUT_S);
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t written = 0;
      errno = 0;
      // After a wait, OpenSSL expects the same write to be repeated with the same data and length.
      // `data` moves on after success alone, so the retry meets that rule.
      const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      wait_or_raise(rc, deadline, "TLS write failed");
    }
  }

  std::size_t recv_some(char* buffer, std::size_t max) override {
    const auto deadline = deadline_after(CONNECT_TIMEOUT_S);
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      errno = 0;
      const int rc = SSL_read_ex(ssl_, buffer, max, &got);
      if (rc == 1) return got;
      const int err = SSL_get_error(ssl_, rc);
      // The peer ended the TLS session properly with close_notify. This gives 0, the same
      // end-of-stream answer as PlainSocket.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closed the socket under TLS without a word.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
      wait_or_raise(rc, deadline, "TLS read failed");
    }
  }

  void close() noexcept override {
    // The SSL object goes before the descriptor it refers to. No closing message is sent to the
    // peer, so close does not have to wait on the network.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // After a failed SSL call: waits for the socket when OpenSSL asks to, or
  // raises the failure as a transport error.
  void wait_or_raise(int rc, Clock::time_point deadline, const char* what) {
    // errno is copied before further library calls can overwrite it.
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl_, rc);
    // The event comes from OpenSSL's answer and not from the operation under way, because a TLS
    // read may need to send and a write may need to receive.
    if (err == SSL_ERROR_WANT_READ) return wait_fd(fd_, POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return wait_fd(fd_, POLLOUT, deadline);
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (saved_errno != 0) rt::raise_os_error(saved_errno);
      throw rt::ConnectionError(std::string(what) + ": connection closed by peer");
    }
    // A failed certificate check would otherwise appear as a general handshake error; the stored
    // verification result gives the specific reason.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw rt::OSError(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    throw rt::OSError(std::string(what) + ": " + openssl_error_text("unknown TLS error"));
  }

  int fd_;
  SSL* ssl_ = nullptr;
};

// Connects a non-blocking socket to one address within the limit.
void connect_fd(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return;
  // EINTR leaves the connection under way, like EINPROGRESS; a full Unix
  // socket backlog (EAGAIN) is a failure of its own.
  if (errno != EINPROGRESS && errno != EINTR) rt::raise_errno();
  // A pending connect makes the socket writable when it ends, whether it succeeded or not.
  // SO_ERROR below tells the two apart; without it a refused connection would be returned as a
  // good one.
  wait_fd(fd, POLLOUT, deadline_after(CONNECT_TIMEOUT_S));
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) rt::raise_errno();
  if (err != 0) rt::raise_os_error(err);
}

// Closes the descriptor if an exception leaves the scope before release() hands it to the caller.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

int open_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because one byte must remain for the terminating
  // zero, which the zero-initialised `addr` supplies.
  if (path.size() >= sizeof addr.sun_path) throw rt::OSError("AF_UNIX path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) rt::raise_errno();
  connect_fd(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd.release();
}

int open_tcp(const std::string& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For this code the real cause is in errno; other codes are getaddrinfo's own and have their
    // own text.
    if (rc == EAI_SYSTEM) rt::raise_errno();
    throw rt::OSError(std::string("[Errno ") + std::to_string(rc) + "] " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::exception_ptr last;
  // Addresses are tried in the order the resolver gave, and the first that connects wins. Each has
  // its own time limit, so a name with several silent addresses can take a multiple of it. If none
  // connects, the last failure is the one reported.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    try {
      FdGuard fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
      if (fd.fd < 0) rt::raise_errno();
      connect_fd(fd.fd, ai->ai_addr, ai->ai_addrlen);
      return fd.release();
    } catch (const rt::OSError&) {
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw rt::OSError("getaddrinfo returns an empty list");
}

std::unique_ptr<RedisSocket> open_socket(const RedisAddress& address) {
  if (address.kind == "unix") return std::make_unique<PlainSocket>(open_unix(address.path));
  const int fd = open_tcp(address.host, address.port);
  if (!address.use_ssl) return std::make_unique<PlainSocket>(fd);
  // The descriptor belongs to the socket object before the handshake starts, so a failed handshake
  // closes it through the destructor.
  auto tls = std::make_unique<TlsSocket>(fd, address.host);
  tls->handshake();
  return tls;
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------

RedisAddress parse_redis_url(const std::string& url) {
  const SplitUrl parts = split_url(url);
  const auto pairs = query_pairs(parts.query);
  std::string db_text;
  bool from_query = false;
  // The first `db` pair wins, and it takes precedence over a number in the path. query_pairs has
  // already dropped empty values, so "?db=&db=2" selects 2, and a lone "db=" falls back to the
  // path.
  for (const auto& [name, value] : pairs) {
    if (name == "db") {
      db_text = value;
      from_query = true;
      break;
    }
  }
  if (!from_query && (parts.scheme == "redis" || parts.scheme == "rediss") && !parts.path.empty()) {
    // Slashes are trimmed at both ends, so "/2/" gives "2". A path of slashes alone leaves the
    // text empty, which selects database 0.
    const auto first = parts.path.find_first_not_of('/');
    const auto last = parts.path.find_last_not_of('/');
    db_text = first == std::string::npos ? std::string() : parts.path.substr(first, last - first + 1);
  }
  const std::int64_t db = db_text.empty() ? 0 : read_db(db_text);

  const UserInfo info = user_info(parts.netloc);
  auto decoded = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw || raw->empty()) return std::nullopt;
    // Decoding comes after the URL has been split, so a "%40" or "%3A" in a password becomes "@"
    // or ":" without being taken for a separator.
    return kavri::rt::urlparse::unquote(*raw);
  };

  RedisAddress out;
  out.url = url;
  out.db = db;
  if (parts.scheme == "unix") {
    // For a Unix socket the path names the socket file, so the database number can come from the
    // query alone.
    if (parts.path.empty()) invalid("unix Redis URL must include a socket path");
    out.kind = "unix";
    out.path = kavri::rt::urlparse::unquote(parts.path);
    out.username = decoded(info.username);
    out.password = decoded(info.password);
    return out;
  }
  if (parts.scheme == "redis" || parts.scheme == "rediss") {
    const HostInfo host = host_info(parts.netloc);
    out.kind = "tcp";
    out.host = host.hostname.value_or("127.0.0.1");
    const auto port = read_port(host.port_text);
    out.port = (!port || *port == 0) ? 6379 : *port;
    out.username = decoded(info.username);
    out.password = decoded(info.password);
    out.use_ssl = parts.scheme == "rediss";
    return out;
  }
  invalid("unsupported Redis URL scheme: " + (parts.scheme.empty() ? std::string("<empty>") : parts.scheme));
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Backend: pool and fail-fast runner ----------------------------------------

RedisBackend::RedisBackend(RedisAddress address) : address_(std::move(address)) {}

std::shared_ptr<RedisBackend> RedisBackend::create(const std::string& url) {
  // The backend must be owned by a shared_ptr, because scan_prefix calls shared_from_this.
  return std::shared_ptr<RedisBackend>(new RedisBackend(parse_redis_url(url)));
}

RedisBackend::~RedisBackend() {
  // Leases hold no reference to the backend, so nothing can be leased now.
  for (auto& c : available_) close_connection(*c);
}

RedisConnection RedisBackend::connect() {
  RedisConnection connection;
  try {
    connection.sock = open_socket(address_);
    connection.reader = std::make_unique<RespReader>(*connection.sock);
    const auto& password = address_.password;
    // Authentication comes before SELECT, since a server that demands a password refuses other
    // commands until then. A user name without a password sends no AUTH.
    if (password && !password->empty()) {
      if (address_.username && !address_.username->empty()) {
        command_on(connection, {"AUTH", *address_.username, *password});
      } else {
        command_on(connection, {"AUTH", *password});
      }
    }
    // A new connection starts in database 0, so selecting it would just cost a round trip.
    if (address_.db != 0) command_on(connection, {"SELECT", address_.db});
  } catch (...) {
    close_connection(connection);
    throw;
  }
  return connection;
}

void RedisBackend::close_connection(RedisConnection& connection) noexcept {
  if (connection.sock) connection.sock->close();
}

std::unique_ptr<RedisConnection> RedisBackend::acquire_connection() {
  // This limit covers the wait for a free slot; opening a connection afterwards has its own
  // limits.
  const double deadline = monotonic_now() + CONNECT_TIMEOUT_S;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // Checked again after each wake-up, so threads waiting when close() runs leave with this
      // error and do not take a new slot.
      if (closed_) throw RedisCacheError("Redis cache backend is closed");
      if (!available_.empty()) {
        // The most recently returned connection is reused first, and that one has been idle for
        // the shortest time.
        auto connection = std::move(available_.back());
        available_.pop_back();
        return connection;
      }
      if (connection_count_ < REDIS_POOL_MAX_CONNECTIONS) {
        // The slot is claimed under the lock, but the connection is opened after the lock is
        // released. This keeps the pool within its maximum without making other threads wait for a
        // slow connect.
        ++connection_count_;
        break;
      }
      const double remaining = deadline - monotonic_now();
      if (remaining <= 0) throw RedisCacheError("Redis cache connection pool exhausted");
      pool_changed_.wait_for(lock, std::chrono::duration<double>(remaining));
    }
  }
  std::unique_ptr<RedisConnection> connection;
  try {
    connection = std::make_unique<RedisConnection>(connect());
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      // The claimed slot is given back and one waiter is woken; without this, each failed connect
      // would shrink the pool for good.
      --connection_count_;
    }
    pool_changed_.notify_one();
    throw;
  }
  bool was_closed = false;
  {
    std::lock_guard lock(mu_);
    // close() may have run while this thread was connecting, and it could not see the new
    // connection. It is therefore closed here and not handed out.
    if (closed_) {
      --connection_count_;
      was_closed = true;
    }
  }
  if (was_closed) {
    pool_changed_.notify_one();
    close_connection(*connection);
    throw RedisCacheError("Redis cache backend is closed");
  }
  return connection;
}

void RedisBackend::release_connection(std::unique_ptr<RedisConnection> connection, bool reusable) {
  std::unique_ptr<RedisConnection> to_close;
  {
    std::lock_guard lock(mu_);
    // A connection that was leased when close() ran ends here instead of returning to the pool.
    if (closed_ || !reusable) {
      --connection_count_;
      to_close = std::move(connection);
    } else {
      available_.push_back(std::move(connection));
    }
  }
  pool_changed_.notify_one();
  // The socket is closed outside the lock, so other threads do not wait for that system call.
  if (to_close) close_connection(*to_close);
}

void RedisBackend::discard_available_connections() {
  std::vector<std::unique_ptr<RedisConnection>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(available_);
    // Only idle connections are subtracted. Leased ones keep their slots until release_connection
    // deals with them.
    connection_count_ -= taken.size();
  }
  pool_changed_.notify_all();
  for (auto& c : taken) close_connection(*c);
}

RespValue RedisBackend::command_on(RedisConnection& connection, const RespCommand& parts) {
  // Replies carry no identifier and match requests purely by order, so the connection must have no
  // unread reply when this is called.
  connection.sock->send_all(pack_command(parts));
  return connection.reader->read();
}

void RedisBackend::run_erased(const std::function<void(RedisConnection&)>& operation) {
  {
    std::lock_guard lock(mu_);
    // While the backoff lasts, calls fail at once without touching the network, so a dead server
    // costs one slow attempt and not one per call.
    if (monotonic_now() < unavailable_until_) {
      throw RedisCacheError("Redis cache backend unavailable; backing off");
    }
  }
  // The kind of a failure decides: a reply (RedisCacheError) proves the server
  // alive and passes at once; a timeout means a peer that accepted and went
  // silent, so a second wait would cost the same again; other transport errors
  // usually mean a stale connection, worth one try on a fresh one. Anything
  // else is not the network's fault and passes unchanged.
  std::string last_error;
  // The operation may run a second time, and the server may already have carried out the first
  // attempt before the connection broke. Operations passed here must tolerate repetition and build
  // their results afresh on each run.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool timed_out = false;
    try {
      auto connection = acquire_connection();
      try {
        operation(*connection);
      } catch (...) {
        // After an exception there may be unread replies on the connection, and the next user
        // would take them for its own. It is thrown away even when the server itself answered with
        // an error.
        release_connection(std::move(connection), false);
        throw;
      }
      release_connection(std::move(connection), true);
      return;
    } catch (const RedisCacheError&) {
      // An exhausted or closed pool also arrives here as RedisCacheError, so neither is retried
      // and neither starts the backoff.
      throw;
    } catch (const rt::TimeoutError& e) {
      timed_out = true;
      last_error = e.what();
    } catch (const rt::OSError& e) {
      last_error = e.what();
    }
    if (timed_out) break;
    // The idle connections are likely as stale as the one that just failed.
    discard_available_connections();
  }
  {
    std::lock_guard lock(mu_);
    unavailable_until_ = monotonic_now() + UNAVAILABLE_BACKOFF_S;
  }
  logger().debug("Redis cache unreachable ({}); skipping the cache for {:.0f}s", last_error, UNAVAILABLE_BACKOFF_S);
  throw RedisCacheError(last_error);
}

std::size_t RedisBackend::connection_count() const {
  std::lock_guard lock(mu_);
  // Counts leased connections and those still being opened as well as idle ones, so it can exceed
  // idle_count().
  return connection_count_;
}

std::size_t RedisBackend::idle_count() const {
  std::lock_guard lock(mu_);
  return available_.size();
}

bool RedisBackend::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

double RedisBackend::unavailable_until() const {
  std::lock_guard lock(mu_);
  return unavailable_until_;
}

void RedisBackend::set_unavailable_until(double monotonic_seconds) {
  std::lock_guard lock(mu_);
  unavailable_until_ = monotonic_seconds;
}

// ---- Backend: commands -----------------------------------------------------------

namespace {

RespCommand set_command(const std::string& key, const std::string& value, std::optional<std::int64_t> ttl) {
  // Value and lifetime travel in one command, so the key does not exist without its expiry even
  // for a moment. Zero and negative lifetimes store without expiry, as in the memory backend.
  if (ttl && *ttl > 0) return {"SET", key, value, "EX", *ttl};
  return {"SET", key, value};
}

// Redis' notion of a true reply: a non-zero integer (or non-empty value).
bool truthy(const RespValue& v) {
  switch (v.kind) {
    case RespValue::Kind::nil: return false;
    case RespValue::Kind::integer: return v.integer != 0;
    case RespValue::Kind::text:
    case RespValue::Kind::bytes: return !v.str.empty();
    case RespValue::Kind::list: return !v.list.empty();
  }
  return false;
}

// ASCII with every other byte replaced by U+FFFD.
std::string decode_ascii(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string text_form(const RespValue& v) {
  switch (v.kind) {
    case RespValue::Kind::nil: return "None";
    case RespValue::Kind::integer: return std::to_string(v.integer);
    case RespValue::Kind::text: return v.str;
    case RespValue::Kind::bytes: return decode_ascii(v.str);
    case RespValue::Kind::list: return "[...]";
  }
  return {};
}

class RedisKeyScan : public KeyScan {
 public:
  RedisKeyScan(std::shared_ptr<RedisBackend> backend, std::string prefix)
      : backend_(std::move(backend)), pattern_(std::move(prefix) + "*") {}

  std::optional<std::string> next() override {
    // A loop is needed because SCAN may return an empty page while its cursor says there is more
    // to come.
    while (pending_ >= page_.size()) {
      if (done_) return std::nullopt;
      fetch_page();
    }
    return std::move(page_[pending_++]);
  }

 private:
  void fetch_page() {
    page_.clear();
    pending_ = 0;
    // COUNT is a hint for the work per call, not an exact page size. If the command throws, the
    // cursor is unchanged, so calling next() again asks for the same page. SCAN may report a key
    // more than once, and no duplicates are removed here.
    const RespValue reply = backend_->command({"SCAN", cursor_, "MATCH", pattern_, "COUNT", 1000});
    if (!reply.is_list() || reply.list.size() != 2) {
      // A reply of the wrong shape gives no cursor to continue from, so the scan ends quietly.
      done_ = true;
      return;
    }
    const RespValue& cursor = reply.list[0];
    cursor_ = cursor.is_bytes() ? decode_ascii(cursor.str) : text_form(cursor);
    if (reply.list[1].is_list()) {
      for (const auto& key : reply.list[1].list) {
        if (key.is_bytes()) page_.push_back(rt::text::decode_utf8(key.str));
      }
    }
    // "0" both starts a scan and marks its end. The keys on this last page are still delivered,
    // since next() looks at `done_` after the page is used up.
    if (cursor_ == "0") done_ = true;
  }

  // Holding a share keeps the backend alive for as long as the scan exists.
  std::shared_ptr<RedisBackend> backend_;
  std::string pattern_;
  std::string cursor_ = "0";
  std::vector<std::string> page_;
  std::size_t pending_ = 0;
  bool done_ = false;
};

}  // namespace

RespValue RedisBackend::command(const RespCommand& parts) {
  return run([&](RedisConnection& c) { return command_on(c, parts); });
}

std::optional<std::string> RedisBackend::get(const std::string& key) {
  RespValue reply = command({"GET", key});
  // A missing key comes back as nil and gives an empty optional, whereas a stored empty string is
  // a bytes reply and is returned as a value.
  if (!reply.is_bytes()) return std::nullopt;
  return std::move(reply.str);
}

std::vector<std::optional<std::string>> RedisBackend::mget(const std::vector<std::string>& keys) {
  // Redis rejects MGET without keys, so the empty case is answered here.
  if (keys.empty()) return {};
  RespCommand parts{"MGET"};
  parts.insert(parts.end(), keys.begin(), keys.end());
  RespValue reply = command(parts);
  std::vector<std::optional<std::string>> out;
  if (!reply.is_list()) {
    out.resize(keys.size());
    return out;
  }
  out.reserve(reply.list.size());
  for (auto& item : reply.list) {
    if (item.is_bytes()) {
      out.emplace_back(std::move(item.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<bool> RedisBackend::exists_many(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return run([&](RedisConnection& c) {
    std::string batch;
    // EXISTS with several keys returns just a total, so each key gets its own command. They are
    // sent in one batch, and exactly one reply per key is read: three keys mean three reads, in
    // the order sent.
    for (const auto& key : keys) batch += pack_command({"EXISTS", key});
    c.sock->send_all(batch);
    std::vector<bool> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(truthy(c.reader->read()));
    return out;
  });
}

void RedisBackend::set(const std::string& key, const std::string& value, std::optional<std::int64_t> ttl_seconds) {
  command(set_command(key, value, ttl_seconds));
}

void RedisBackend::set_many(const CacheItems& items, std::optional<std::int64_t> ttl_seconds) {
  if (items.empty()) return;
  std::string commands;
  // The batch is packed once outside the operation, so a retry sends the same bytes. The commands
  // are separate, so a failure part way can leave some of the items stored.
  for (const auto& [key, value] : items) commands += pack_command(set_command(key, value, ttl_seconds));
  run([&](RedisConnection& c) {
    c.sock->send_all(commands);
    // The replies have to be read even though their values are not used, or they would be left for
    // the next user of the connection.
    for (std::size_t i = 0; i < items.size(); ++i) c.reader->read();
  });
}

std::int64_t RedisBackend::refresh_ttl_if_below(const std::vector<std::string>& keys, std::int64_t ttl_seconds,
                                                std::int64_t threshold_seconds) {
  if (keys.empty()) return 0;
  std::string ttl_commands;
  for (const auto& key : keys) ttl_commands += pack_command({"TTL", key});
  return run([&](RedisConnection& c) -> std::int64_t {
    c.sock->send_all(ttl_commands);
    std::vector<const std::string*> refresh_keys;
    for (const auto& key : keys) {
      // The reply is read before anything is decided, so a skipped key does not put later replies
      // out of step.
      const RespValue remaining = c.reader->read();
      if (!remaining.is_integer()) continue;
      const std::int64_t t = remaining.integer;
      // Redis answers -1 for a key without expiry and -2 for a missing key. With a threshold of
      // 100, replies of -1, 0 and 100 are renewed, and 150 and -2 are not.
      if (t == -1 || (t >= 0 && t <= threshold_seconds)) refresh_keys.push_back(&key);
    }
    if (refresh_keys.empty()) return 0;
    std::string expires;
    for (const auto* key : refresh_keys) expires += pack_command({"EXPIRE", *key, ttl_seconds});
    c.sock->send_all(expires);
    std::int64_t refreshed = 0;
    // A key can disappear between the two batches. EXPIRE then answers 0, and the key is not
    // counted.
    for (std::size_t i = 0; i < refresh_keys.size(); ++i) refreshed += truthy(c.reader->read()) ? 1 : 0;
    return refreshed;
  });
}

std::int64_t RedisBackend::delete_keys(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  RespCommand parts{"DEL"};
  parts.insert(parts.end(), keys.begin(), keys.end());
  const RespValue reply = command(parts);
  if (!truthy(reply)) return 0;
  if (reply.is_integer()) return reply.integer;
  // Only a reply with an integer form is a count (Redis always sends one).
  const std::string digits = reply.is_list() ? std::string() : rt::text::strip(reply.str);
  std::int64_t count = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The whole text must be a number: "3" is accepted, and "3x" fails because parsing stops before
  // the end.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    throw rt::ValueError("DEL reply is not a count");
  }
  return count;
}

std::unique_ptr<KeyScan> RedisBackend::scan_prefix(const std::string& prefix) {
  // No request is sent yet; the first call to next() fetches the first page.
  return std::make_unique<RedisKeyScan>(shared_from_this(), prefix);
}

bool RedisBackend::ping() {
  const RespValue reply = command({"PING"});
  return reply.is_text() && reply.str == "PONG";
}

void RedisBackend::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The flag is set before the idle connections are discarded, so a connection released
    // meanwhile is closed and not put back. The lock is dropped first because
    // discard_available_connections takes it again.
    closed_ = true;
  }
  pool_changed_.notify_all();
  discard_available_connections();
}

}  // namespace detail

// ---- Module entry points -----------------------------------------------------------

std::shared_ptr<CacheBackend> make_redis_backend(const std::string& url) { return detail::RedisBackend::create(url); }

std::string redact_url(const std::string& url) {
  try {
    const detail::SplitUrl parts = detail::split_url(url);
    const detail::UserInfo info = detail::user_info(parts.netloc);
    // With no password there is nothing to hide, so the URL is returned exactly as given.
    if (!info.password) return url;
    const detail::HostInfo host = detail::host_info(parts.netloc);
    std::string authority;
    if (info.username && !info.username->empty()) authority += *info.username + ":";
    authority += "***@";
    authority += host.hostname.value_or("");
    try {
      const auto port = detail::read_port(host.port_text);
      if (port && *port != 0) authority += ":" + std::to_string(*port);
    } catch (const rt::Error&) {
      // An unreadable port is left out of the display form.
    }
    std::string out;
    if (!parts.scheme.empty()) out += parts.scheme + ":";
    out += "//" + authority;
    if (!parts.path.empty() && parts.path[0] != '/') out += '/';
    out += parts.path;
    if (!parts.query.empty()) out += "?" + parts.query;
    if (!parts.fragment.empty()) out += "#" + parts.fragment;
    return out;
  } catch (const std::exception&) {
    // Text that cannot be split may still contain a password, so it is not echoed.
    return "<invalid>";
  }
}

std::string redis_url_for_unix_socket(const std::string& path, std::int64_t db) {
  return "unix://" + kavri::rt::urlparse::quote(path, "/") + "?db=" + std::to_string(db);
}

bool ping_redis_url(const std::string& url) {
  auto backend = detail::RedisBackend::create(url);
  try {
    const bool ok = backend->ping();
    backend->close();
    return ok;
  } catch (...) {
    // The temporary backend is closed on failure as well, and the caller still receives the
    // original exception.
    backend->close();
    throw;
  }
}

}  // namespace kavri::cache_db
