#include "kavri/rt/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "kavri/rt/curl_library.h"
#include "kavri/rt/interrupt.h"

namespace kavri::rt::http {
namespace {

// How often the transfer loop wakes to look at the cancel flag, the interrupt flag
// and the idle clock when the network is quiet.
constexpr int POLL_INTERVAL_MS = 50;

// libcurl's entry points; the first call opens the library (see rt/curl_library).
const curl_library::Api& lib() { return curl_library::api(); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (lib().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw RuntimeError("libcurl could not be initialised");
    }
  });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_append(Slist& list, const std::string& item) {
  curl_slist* next = lib().slist_append(list.get(), item.c_str());
  if (next == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

struct EasyDeleter {
  void operator()(CURL* h) const { lib().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { lib().multi_cleanup(m); }
};

enum class Stop {
  none,
  sink_done,    // the consumer asked to stop: a normal end
  truncated,    // max_response_bytes reached: a normal end
  too_large,    // max_response_bytes passed under fail_over_limit
  cancelled,
  interrupted,
  idle,
  deadline,
  callback_error,
};

// Everything the libcurl callbacks share with the transfer loop. Callbacks never
// let an exception cross into C code: they record it and make libcurl stop.
struct Transfer {
  const Request& request;
  CURL* easy = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<Clock::time_point> end;
  Clock::time_point last_activity = Clock::now();
  Stop stop = Stop::none;
  std::exception_ptr error;

  Response head;
  bool in_body = false;
  bool head_delivered = false;
  std::size_t delivered = 0;

  const DataCallback* on_data = nullptr;
  const HeadCallback* on_head = nullptr;
  std::string* body = nullptr;  // perform() collects here instead of on_data

  explicit Transfer(const Request& r) : request(r) {}

  // Decides whether the transfer must end now for a reason of ours.
  bool should_stop() {
    if (stop != Stop::none) return true;
    const auto now = Clock::now();
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      stop = Stop::cancelled;
    } else if (interrupt::requested() && !interrupt::shielded()) {
      stop = Stop::interrupted;
    } else if (end && now >= *end) {
      stop = Stop::deadline;
    } else if (request.idle_timeout && now - last_activity >= *request.idle_timeout) {
      stop = Stop::idle;
    }
    return stop != Stop::none;
  }

  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    long code = 0;
    lib().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    char* url = nullptr;
    if (lib().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      head.effective_url = url;
    }
    if (on_head != nullptr && *on_head) (*on_head)(head);
  }

  void on_header_line(std::string_view line) {
    last_activity = Clock::now();
    // Trailers of a chunked body are not part of the response head.
    if (in_body) return;
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim 1xx answer or a followed redirect came before.
      head.headers.clear();
      return;
    }
    const std::string_view content = trim_blanks(line);
    if (content.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      std::string& value = head.headers.back().second;
      if (!value.empty()) value += ' ';
      value += content;
      return;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim_blanks(content.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    head.headers.emplace_back(std::move(name), std::string(trim_blanks(content.substr(colon + 1))));
  }

  // A Content-Length beyond a failing cap: the body is refused before any of it
  // is taken. (A missing or unreadable length is left to the byte count.)
  bool announced_too_large() const {
    if (!request.fail_over_limit || !request.max_response_bytes) return false;
    const auto length = head.header("content-length");
    if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string_view digits = std::string_view(*length).substr(
        std::min(length->find_first_not_of('0'), length->size()));
    // More digits than any cap has: too large whatever they say.
    if (digits.size() > 18) return true;
    std::uint64_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n > *request.max_response_bytes;
  }

  // Returns false to make libcurl stop.
  bool on_body(std::string_view chunk) {
    last_activity = Clock::now();
    const bool first = !in_body;
    in_body = true;
    if (first && announced_too_large()) {
      stop = Stop::too_large;
      return false;
    }
    deliver_head();
    if (chunk.empty()) return true;
    bool cut = false;
    if (request.max_response_bytes) {
      const std::size_t room = *request.max_response_bytes - delivered;
      if (chunk.size() > room) {
        if (request.fail_over_limit) {
          stop = Stop::too_large;
          return false;
        }
        chunk = chunk.substr(0, room);
        cut = true;
      }
    }
    delivered += chunk.size();
    if (body != nullptr) {
      body->append(chunk);
    } else if (!chunk.empty() && !(*on_data)(chunk)) {
      stop = Stop::sink_done;
      return false;
    }
    if (cut) {
      head.truncated = true;
      stop = Stop::truncated;
      return false;
    }
    return true;
  }
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->on_header_line(std::string_view(data, size * count));
  } catch (...) {
    t->error = std::current_exception();
    t->stop = Stop::callback_error;
    return 0;
  }
  return size * count;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop != Stop::none) return 0;
  try {
    if (!t->on_body(std::string_view(data, size * count))) return 0;
  } catch (...) {
    t->error = std::current_exception();
    t->stop = Stop::callback_error;
    return 0;
  }
  return size * count;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->should_stop() ? 1 : 0;
}

// Runs once the connection is up, just before the request goes out: the idle
// clock measures the server's silence, not connection set-up.
int prereq_cb(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void validate(const Request& r) {
  const std::string_view url = r.url;
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    throw ValueError(fmt::format("not an http or https URL: {}", redact_url(url)));
  }
  if (!is_token(r.method)) throw ValueError("invalid HTTP method");
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) throw ValueError("invalid HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value is not repeated: it may be a credential.
      throw ValueError(fmt::format("invalid value for HTTP header {}", name));
    }
  }
  if (r.max_redirects < 0) throw ValueError("max_redirects must not be negative");
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  if (lib().easy_setopt(easy, option, value) != CURLE_OK) {
    throw RuntimeError(fmt::format("libcurl refused option {}", static_cast<int>(option)));
  }
}

// The "user:password" part of a URL, empty when there is none.
std::string_view userinfo(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const auto start = sep + 3;
  const auto authority = url.substr(start, std::min(url.find('/', start), url.size()) - start);
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

// The detail libcurl gives, unless it could echo the query string, the user
// information or the proxy (any of which may hold a key).
std::string describe(CURLcode code, const char* errbuf, const Request& r) {
  std::string text = errbuf != nullptr ? std::string(errbuf) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto contains = [&text](std::string_view secret) {
    return !secret.empty() && text.find(secret) != std::string::npos;
  };
  const std::string_view url = r.url;
  const auto q = url.find_first_of("?#");
  const bool leaks = (q != std::string_view::npos && contains(url.substr(q + 1))) ||
                     contains(userinfo(url)) ||
                     (r.proxy && contains(*r.proxy));
  if (text.empty() || leaks) text = lib().easy_strerror(code);
  return text;
}

// One transfer's handles: an easy handle and the multi handle it runs in (whose
// connection cache holds the kept-alive connection).
struct Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

Handles fresh_handles() {
  Handles h;
  h.easy.reset(lib().easy_init());
  if (!h.easy) throw RuntimeError("libcurl could not create a handle");
  h.multi.reset(lib().multi_init());
  if (!h.multi) throw RuntimeError("libcurl could not create a multi handle");
  return h;
}

}  // namespace

struct ConnectionPool::Impl {
  std::size_t capacity;
  mutable std::mutex mu;
  std::vector<Handles> idle;
};

struct PoolAccess {
  static Handles checkout(ConnectionPool& pool) {
    {
      std::lock_guard lock(pool.impl_->mu);
      if (!pool.impl_->idle.empty()) {
        Handles h = std::move(pool.impl_->idle.back());
        pool.impl_->idle.pop_back();
        return h;
      }
    }
    return fresh_handles();
  }
  static void give_back(ConnectionPool& pool, Handles h) {
    // Nothing of the finished transfer (buffers, callbacks, header lists) stays
    // referenced; the connection stays in the multi handle's cache.
    lib().easy_reset(h.easy.get());
    std::lock_guard lock(pool.impl_->mu);
    if (pool.impl_->idle.size() < pool.impl_->capacity) pool.impl_->idle.push_back(std::move(h));
  }
};

ConnectionPool::ConnectionPool(std::size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
}
ConnectionPool::~ConnectionPool() = default;

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

namespace {

Response run(const Request& request, Transfer& t) {
  validate(request);
  const std::string where = redact_url(request.url);
  try {
    global_init();
  } catch (const HttpError& e) {
    throw HttpError(fmt::format("{}: {}", e.message(), where), e.curl_code());
  }

  const auto now = Clock::now();
  if (request.timeout) t.end = now + *request.timeout;
  if (request.deadline && (!t.end || *request.deadline < *t.end)) t.end = *request.deadline;
  if (t.end && *t.end <= now) throw TimeoutError(fmt::format("timed out before sending: {}", where));
  if (t.cancel != nullptr && t.cancel->load()) throw Cancelled(fmt::format("request cancelled: {}", where));
  interrupt::check();

  // Declared before the handle so it outlives every write libcurl makes to it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Hands pooled handles back after a normal end (declared before the detach
  // below, so it runs after the handle left its multi handle).
  struct Lease {
    ConnectionPool* pool;
    Handles handles;
    bool reusable = false;
    ~Lease() {
      if (pool != nullptr && reusable) PoolAccess::give_back(*pool, std::move(handles));
    }
  } lease{request.pool.get(), request.pool ? PoolAccess::checkout(*request.pool) : fresh_handles()};
  CURL* h = lease.handles.easy.get();
  t.easy = h;

  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // Method and body. Methods that carry a body send one even when it is empty.
  const std::string& method = request.method;
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    set(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist headers;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_expect = has_expect || iequals(name, "expect");
    has_content_type = has_content_type || iequals(name, "content-type");
    // libcurl drops "Name:" and sends "Name;" as an empty header.
    slist_append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Waiting for "100 Continue" only adds a round trip (or a second of delay with
  // servers that never send it).
  if (!has_expect) slist_append(headers, "Expect:");
  // libcurl would label every body as a form; a wrong type is worse than none.
  if (sends_body && !has_content_type) slist_append(headers, "Content-Type:");
  set(h, CURLOPT_HTTPHEADER, headers.get());

  Slist resolve;
  for (const auto& entry : request.resolve) slist_append(resolve, entry);
  if (resolve) set(h, CURLOPT_RESOLVE, resolve.get());

  if (request.proxy) {
    set(h, CURLOPT_PROXY, request.proxy->c_str());
    set(h, CURLOPT_NOPROXY, "");
  } else {
    set(h, CURLOPT_PROXY, "");
    set(h, CURLOPT_NOPROXY, "*");
  }

  set(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  set(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.ca_file) set(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.ca_path) set(h, CURLOPT_CAPATH, request.ca_path->c_str());
  set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, request.max_redirects);

  set(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(request.connect_timeout.count())));
  if (t.end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.end - now).count();
    set(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left)));
  }

  set(h, CURLOPT_HEADERFUNCTION, header_cb);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(h, CURLOPT_WRITEFUNCTION, write_cb);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(h, CURLOPT_PREREQFUNCTION, prereq_cb);
  set(h, CURLOPT_PREREQDATA, static_cast<void*>(&t));

  // The multi interface lets this loop look at the cancel flag and the idle clock
  // every POLL_INTERVAL_MS; libcurl alone calls the progress callback about once a
  // second when the connection is silent.
  const auto& multi = lease.handles.multi;
  if (lib().multi_add_handle(multi.get(), h) != CURLM_OK) throw RuntimeError("libcurl refused the handle");
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { lib().multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  CURLcode result = CURLE_OK;
  bool finished = false;
  t.last_activity = Clock::now();
  for (;;) {
    int running = 0;
    const CURLMcode mc = lib().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw HttpError(fmt::format("{}: {}", lib().multi_strerror(mc), where), CURLE_FAILED_INIT);
    int pending = 0;
    while (CURLMsg* msg = lib().multi_info_read(multi.get(), &pending)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || t.should_stop()) break;
    if (lib().multi_poll(multi.get(), nullptr, 0, POLL_INTERVAL_MS, nullptr) != CURLM_OK) {
      throw HttpError(fmt::format("waiting on the connection failed: {}", where), CURLE_FAILED_INIT);
    }
  }

  lease.reusable = finished && result == CURLE_OK && t.stop == Stop::none;
  switch (t.stop) {
    case Stop::callback_error:
      std::rethrow_exception(t.error);
    case Stop::cancelled:
      throw Cancelled(fmt::format("request cancelled: {}", where));
    case Stop::interrupted:
      throw KeyboardInterrupt();
    case Stop::idle:
      throw TimeoutError(fmt::format("no data received for {} ms: {}", request.idle_timeout->count(), where));
    case Stop::deadline:
      throw TimeoutError(fmt::format("timed out: {}", where));
    case Stop::too_large:
      throw ResponseTooLarge(fmt::format("reply from {} exceeded {} bytes", where, *request.max_response_bytes),
                             *request.max_response_bytes);
    case Stop::sink_done:
    case Stop::truncated:
      break;
    case Stop::none:
      if (result == CURLE_OK) break;
      if (result == CURLE_OPERATION_TIMEDOUT) {
        throw TimeoutError(fmt::format("{}: {}", describe(result, errbuf, request), where));
      }
      if (result == CURLE_URL_MALFORMAT) {
        throw ValueError(fmt::format("malformed URL: {}", where));
      }
      throw HttpError(fmt::format("{}: {}", describe(result, errbuf, request), where), result);
  }
  t.deliver_head();
  return std::move(t.head);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::string_view user = userinfo(url);
  if (user.empty()) return std::string(url);
  // userinfo() points into url: cut it and the "@" after it.
  const auto start = static_cast<std::size_t>(user.data() - url.data());
  return std::string(url.substr(0, start)) + std::string(url.substr(start + user.size() + 1));
}

std::optional<UrlParts> split_url(std::string_view url) {
  const curl_library::Api& curl = lib();
  CURLU* h = curl.url();
  if (h == nullptr) return std::nullopt;
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> handle(h, curl.url_cleanup);
  const std::string text(url);
  if (curl.url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl.url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl.free(value);
    return out;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (auto port = part(CURLUPART_PORT)) {
    try {
      parts.port = std::stoi(*port);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return parts;
}

Response perform(const Request& request, const std::atomic<bool>* cancel) {
  Transfer t(request);
  t.cancel = cancel;
  std::string body;
  t.body = &body;
  Response r = run(request, t);
  r.body = std::move(body);
  return r;
}

Response perform_stream(const Request& request, const DataCallback& on_data, const HeadCallback& on_head,
                        const std::atomic<bool>* cancel) {
  if (!on_data) throw ValueError("perform_stream needs a data callback");
  Transfer t(request);
  t.cancel = cancel;
  t.on_data = &on_data;
  t.on_head = &on_head;
  return run(request, t);
}

std::vector<std::string> LineReader::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the second half of a "\r\n" already ended the line
    }
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      after_cr_ = c == '\r';
    } else {
      partial_ += c;
    }
  }
  return lines;
}

std::optional<std::string> LineReader::finish() {
  after_cr_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  partial_.clear();
  return last;
}

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  if (!bom_checked_) {
    // The byte order mark may itself arrive split.
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    bom_probe_.append(chunk);
    if (bom_probe_.size() < BOM.size() && BOM.substr(0, bom_probe_.size()) == bom_probe_) return events;
    bom_checked_ = true;
    std::string probe = std::move(bom_probe_);
    bom_probe_.clear();
    std::string_view rest = probe;
    if (rest.substr(0, BOM.size()) == BOM) rest.remove_prefix(BOM.size());
    for (const auto& line : lines_.feed(rest)) process_line(line, events);
    return events;
  }
  for (const auto& line : lines_.feed(chunk)) process_line(line, events);
  return events;
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (!data_.empty()) {
      SseEvent e;
      data_.pop_back();  // the "\n" after the last data line
      e.data = std::move(data_);
      if (!event_.empty()) e.event = std::move(event_);
      e.id = last_event_id_;
      e.retry = retry_;
      out.push_back(std::move(e));
    }
    data_.clear();
    event_.clear();
    retry_.reset();
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_ += '\n';
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (field == "retry") {
    if (value.empty() || value.size() > 18) return;  // longer could overflow
    long long ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retry_ = ms;
    reconnection_time_ = ms;
  }
}

}  // namespace kavri::rt::http
