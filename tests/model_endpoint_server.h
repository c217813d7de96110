// Test support: a scripted model endpoint, a real HTTP/1.1 server on an ephemeral
// 127.0.0.1 port. The code under test reaches it through its configured base URL,
// exactly as it would reach a real endpoint.
//
// Each connection is served on its own thread and closed after one response
// (with set_keep_alive(true), whole responses keep the connection open for the
// next request unless the client asked "Connection: close"). A
// route (a path, any method) answers from its script: queued responses served in
// order, the last one repeating, or a handler that builds the answer from the
// request. Routes without a script answer with the built-in defaults of the wire
// forms the system speaks:
//   POST /rerank                 text-embeddings-inference rerank: [{index, score}]
//   POST /v1/rerank              local model server rerank: {"results": [{index, relevance_score}]}
//   POST /v1/tarmelion           yes/no decisions: {"answers": {key: {"noul": 0.5}}}
//   POST /v1/chat/completions    chat completion (JSON, or a server-sent-event stream
//                                when the body asks "stream": true)
//   POST /v1/responses           a Responses event stream
//   POST /v1/embeddings          deterministic embeddings
// Default rerank scores are the share of query words found in each document, so
// that ordering is predictable. Every request is recorded (method, target,
// headers as received, body) for the test to assert on keys and bodies.
//
// The make_* helpers build the scripted answers for each form: rerank answers,
// decisions, chat completions (content, tool-call deltas, `length` and error
// finishes), slow streams, the Responses stream and embeddings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::test_support {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path with its query
  std::string path;    // without the query
  HeaderList headers;  // names as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
  Json json() const { return Json::parse(body); }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A stream: the body is sent as these pieces, `chunk_delay` apart, and ends when
  // the connection closes. When empty, `body` is sent whole with a Content-Length.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // More pieces after `chunks`, made on demand (the argument counts from 0), the
  // same delay apart, until it returns none, the client hangs up or the server
  // stops: an endless or dripping body. The head then carries only `headers`.
  std::function<std::optional<std::string>(std::size_t)> more;
  // Silence before the response head (for time limits).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering (a transport failure).
  bool drop = false;
};

inline ScriptedResponse make_json(const Json& body, int status = 200, HeaderList extra = {}) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = body.dump();
  return r;
}

inline ScriptedResponse make_text(std::string body, int status = 200, std::string content_type = "text/plain",
                                  HeaderList extra = {}) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

// A reply whose body never ends: `piece` again and again, `delay` apart, after a
// head of `headers` (a Content-Length there is sent as it is, whatever follows).
inline ScriptedResponse make_endless(HeaderList headers, std::string piece, std::chrono::milliseconds delay = {}) {
  ScriptedResponse r;
  r.headers = std::move(headers);
  r.more = [piece = std::move(piece)](std::size_t) -> std::optional<std::string> { return piece; };
  r.chunk_delay = delay;
  return r;
}

// An endless chunked JSON body: "[" and then chunks of `chunk_bytes` spaces.
inline ScriptedResponse make_endless_chunked(std::size_t chunk_bytes = 64 * 1024) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  r.more = [chunk_bytes](std::size_t i) -> std::optional<std::string> {
    std::string data = i == 0 ? std::string("[") : std::string(chunk_bytes, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + data + "\r\n";
  };
  return r;
}

// A reply that announces a body of `length` bytes and sends it slowly forever.
inline ScriptedResponse make_huge_length(std::uint64_t length = 1073741824) {
  return make_endless({{"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}},
                      std::string(64 * 1024, ' '), std::chrono::milliseconds(1));
}

// A JSON reply that drips one byte every `delay`, forever.
inline ScriptedResponse make_drip(std::chrono::milliseconds delay = std::chrono::milliseconds(1000)) {
  return make_endless({{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, "1\r\n \r\n",
                      delay);
}

// Accepts the request and never answers (until the server stops).
inline ScriptedResponse make_stall() {
  ScriptedResponse r;
  r.delay = std::chrono::hours(24);
  return r;
}

inline ScriptedResponse make_drop() {
  ScriptedResponse r;
  r.drop = true;
  return r;
}

// A text/event-stream of these `data:` payloads (each one event), `delay` apart.
inline ScriptedResponse make_sse(const std::vector<std::string>& data, std::chrono::milliseconds delay = {}) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (const auto& d : data) r.chunks.push_back("data: " + d + "\n\n");
  r.chunk_delay = delay;
  return r;
}

// A text/event-stream of named events (`event:` and `data:` lines).
inline ScriptedResponse make_named_sse(const std::vector<std::pair<std::string, Json>>& events,
                                       std::chrono::milliseconds delay = {}) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (const auto& [name, data] : events) r.chunks.push_back("event: " + name + "\ndata: " + data.dump() + "\n\n");
  r.chunk_delay = delay;
  return r;
}

// text-embeddings-inference: a bare array of {index, score}.
inline ScriptedResponse make_tei_rerank(const std::vector<double>& scores) {
  Json out = Json::array();
  for (std::size_t i = 0; i < scores.size(); ++i) out.push_back({{"index", i}, {"score", scores[i]}});
  return make_json(out);
}

// Local model server: {"results": [{index, relevance_score}]}, highest first.
inline ScriptedResponse make_local_rerank(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  Json results = Json::array();
  for (std::size_t i : order) results.push_back({{"index", i}, {"relevance_score", scores[i]}});
  return make_json({{"results", results}});
}

inline ScriptedResponse make_decision(const std::vector<std::pair<std::string, double>>& probabilities,
                                      std::optional<Json> usage = std::nullopt) {
  Json answers = Json::object();
  for (const auto& [k, p] : probabilities) answers[k] = {{"noul", p}};
  Json body = {{"answers", answers}};
  if (usage) body["usage"] = *usage;
  return make_json(body);
}

inline Json chat_completion_body(const std::string& content, const std::string& finish_reason = "stop",
                                 const std::string& model = "test-model", std::optional<Json> tool_calls = std::nullopt) {
  Json message = {{"role", "assistant"}, {"content", content}};
  if (tool_calls) message["tool_calls"] = *tool_calls;
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion"},
          {"model", model},
          {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

inline ScriptedResponse make_chat_completion(const std::string& content, const std::string& finish_reason = "stop",
                                             const std::string& model = "test-model") {
  return make_json(chat_completion_body(content, finish_reason, model));
}

inline Json chat_chunk(const Json& delta, const Json& finish_reason = nullptr, const std::string& model = "test-model") {
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion.chunk"},
          {"model", model},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

// A streamed chat completion: one content delta per piece, then the finish
// ("stop", "length", ...), then "[DONE]". `delay` between events makes it slow.
inline ScriptedResponse make_chat_stream(const std::vector<std::string>& pieces,
                                         const std::string& finish_reason = "stop",
                                         std::chrono::milliseconds delay = {}) {
  std::vector<std::string> data;
  data.push_back(chat_chunk({{"role", "assistant"}, {"content", ""}}).dump());
  for (const auto& p : pieces) data.push_back(chat_chunk({{"content", p}}).dump());
  data.push_back(chat_chunk(Json::object(), finish_reason).dump());
  data.push_back("[DONE]");
  return make_sse(data, delay);
}

// A streamed tool call: the name first, then the arguments in pieces.
inline ScriptedResponse make_tool_call_stream(const std::string& name, const std::vector<std::string>& argument_pieces,
                                              const std::string& call_id = "call_1") {
  std::vector<std::string> data;
  data.push_back(chat_chunk({{"role", "assistant"},
                             {"tool_calls", Json::array({{{"index", 0},
                                                          {"id", call_id},
                                                          {"type", "function"},
                                                          {"function", {{"name", name}, {"arguments", ""}}}}})}})
                     .dump());
  for (const auto& piece : argument_pieces) {
    data.push_back(
        chat_chunk({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}}).dump());
  }
  data.push_back(chat_chunk(Json::object(), "tool_calls").dump());
  data.push_back("[DONE]");
  return make_sse(data);
}

// A stream that reports an error in-band after some content.
inline ScriptedResponse make_chat_stream_error(const std::vector<std::string>& pieces, const std::string& message) {
  std::vector<std::string> data;
  for (const auto& p : pieces) data.push_back(chat_chunk({{"content", p}}).dump());
  data.push_back(Json({{"error", {{"message", message}, {"type", "server_error"}}}}).dump());
  return make_sse(data);
}

// The Responses stream: created, one output_text delta per piece, completed.
inline ScriptedResponse make_responses_stream(const std::vector<std::string>& pieces,
                                              std::chrono::milliseconds delay = {}) {
  std::vector<std::pair<std::string, Json>> events;
  events.push_back({"response.created", {{"type", "response.created"}, {"response", {{"id", "resp_test"}}}}});
  std::string text;
  for (const auto& p : pieces) {
    text += p;
    events.push_back({"response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", p}}});
  }
  events.push_back({"response.output_text.done", {{"type", "response.output_text.done"}, {"text", text}}});
  events.push_back(
      {"response.completed",
       {{"type", "response.completed"},
        {"response",
         {{"id", "resp_test"},
          {"status", "completed"},
          {"output", Json::array({{{"type", "message"},
                                   {"role", "assistant"},
                                   {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}})}}}}});
  return make_named_sse(events, delay);
}

// Deterministic embeddings of `dims` values per input.
inline Json embedding_vector(const std::string& text, int dims) {
  Json v = Json::array();
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  for (int i = 0; i < dims; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(static_cast<double>((h >> 33) % 2000) / 1000.0 - 1.0);
  }
  return v;
}

inline ScriptedResponse make_embeddings(const std::vector<std::string>& inputs, int dims = 8) {
  Json data = Json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embedding_vector(inputs[i], dims)}});
  }
  return make_json({{"object", "list"}, {"data", data}, {"model", "test-embedding"}});
}

class ModelEndpointServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  ModelEndpointServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ModelEndpointServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }
  ModelEndpointServer(const ModelEndpointServer&) = delete;
  ModelEndpointServer& operator=(const ModelEndpointServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The same server under a host name that needs a lookup.
  std::string localhost_url() const { return "http://localhost:" + std::to_string(port_); }

  // Answers to requests on `path`, in order; the last one repeats.
  void script(const std::string& path, std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::deque<ScriptedResponse>(answers.begin(), answers.end());
    handlers_.erase(path);
  }
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
    scripts_.erase(path);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<RecordedRequest> requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Connections being served right now, and the most seen at once.
  int active() const { return active_; }
  int peak_active() const { return peak_; }
  // Connections accepted so far.
  int connections() const { return accepted_; }
  void set_keep_alive(bool on) { keep_alive_ = on; }

  // Built-in default rerank score: the share of the query's words found in the text.
  static double overlap_score(const std::string& query, const std::string& text) {
    std::set<std::string> words;
    std::string w;
    auto flush = [&](std::set<std::string>& into) {
      if (!w.empty()) into.insert(RecordedRequest::lower(w));
      w.clear();
    };
    for (char c : query + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        w += c;
      } else {
        flush(words);
      }
    }
    if (words.empty()) return 0.0;
    std::set<std::string> seen;
    for (char c : text + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        w += c;
      } else {
        flush(seen);
      }
    }
    std::size_t hits = 0;
    for (const auto& q : words) hits += seen.count(q);
    return static_cast<double>(hits) / static_cast<double>(words.size());
  }

 private:
  // False when the client went away.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // send_all that gives up when the server stops, also while the client reads
  // nothing: an endless body never holds the server's shutdown.
  bool send_live(int fd, std::string_view data) const {
    while (!data.empty()) {
      if (stop_) return false;
      pollfd q{fd, POLLOUT, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sleeps, but wakes early when the server stops.
  bool pause(std::chrono::milliseconds d) const {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), end - std::chrono::steady_clock::now()));
    }
    return !stop_;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        const int now = ++active_;
        int peak = peak_;
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
        serve(fd);
        --active_;
        ::close(fd);
      });
    }
  }

  bool read_request(int fd, RecordedRequest& req) {
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          parse_head(data.substr(0, head_end), req);
          const auto cl = req.header("content-length");
          need = head_end + 4 + (cl ? std::stoul(*cl) : 0);
        }
      }
      if (head_end != std::string::npos && data.size() >= need) break;
      pollfd q{fd, POLLIN, 0};
      const int ready = ::poll(&q, 1, 20);
      if (stop_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    req.body = data.substr(head_end + 4, need - head_end - 4);
    return true;
  }

  static void parse_head(const std::string& head, RecordedRequest& req) {
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string h = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), value);
      }
      pos = end;
    }
  }

  ScriptedResponse answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto it = handlers_.find(req.path); it != handlers_.end()) {
        handler = it->second;
      } else if (auto s = scripts_.find(req.path); s != scripts_.end() && !s->second.empty()) {
        ScriptedResponse r = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
        return r;
      }
    }
    if (handler) return handler(req);
    return default_answer(req);
  }

  static ScriptedResponse default_answer(const RecordedRequest& req) {
    Json body;
    try {
      body = req.body.empty() ? Json::object() : req.json();
    } catch (const std::exception&) {
      return make_json({{"error", "body is not JSON"}}, 400);
    }
    const std::string query = body.value("query", "");
    if (req.path == "/rerank") {
      std::vector<double> scores;
      for (const auto& t : body.value("texts", Json::array())) scores.push_back(overlap_score(query, t.get<std::string>()));
      return make_tei_rerank(scores);
    }
    if (req.path == "/v1/rerank") {
      std::vector<double> scores;
      for (const auto& t : body.value("documents", Json::array())) {
        scores.push_back(overlap_score(query, t.get<std::string>()));
      }
      return make_local_rerank(scores);
    }
    if (req.path == "/v1/tarmelion") {
      std::vector<std::pair<std::string, double>> probs;
      const Json questions = body.value("questions", Json::object());
      for (const auto& [k, v] : questions.items()) probs.emplace_back(k, 0.5);
      return make_decision(probs);
    }
    if (req.path == "/v1/chat/completions") {
      if (body.value("stream", false)) return make_chat_stream({"o", "k"});
      return make_chat_completion("ok");
    }
    if (req.path == "/v1/responses") return make_responses_stream({"o", "k"});
    if (req.path == "/v1/embeddings") {
      std::vector<std::string> inputs;
      const Json input = body.value("input", Json::array());
      if (input.is_string()) {
        inputs.push_back(input.get<std::string>());
      } else {
        for (const auto& i : input) inputs.push_back(i.is_string() ? i.get<std::string>() : i.dump());
      }
      return make_embeddings(inputs);
    }
    return make_json({{"error", "no such route"}}, 404);
  }

  void serve(int fd) {
    for (;;) {
      RecordedRequest req;
      if (!read_request(fd, req)) return;
      const ScriptedResponse r = answer(req);
      if (r.delay.count() > 0 && !pause(r.delay)) return;
      if (r.drop) return;
      const bool whole = r.chunks.empty() && !r.more;
      const bool keep = keep_alive_ && whole &&
                        RecordedRequest::lower(req.header("connection").value_or("")) != "close";
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
      for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
      if (whole) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      if (whole) {
        send_all(fd, head + r.body);
        if (keep) continue;
        return;
      }
      if (!send_all(fd, head)) return;
      for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        if (i > 0 && r.chunk_delay.count() > 0 && !pause(r.chunk_delay)) return;
        if (!send_all(fd, r.chunks[i])) return;
      }
      if (!r.more) return;
      for (std::size_t i = 0;; ++i) {
        if (r.chunk_delay.count() > 0 && !pause(r.chunk_delay)) return;
        if (stop_) return;
        const auto piece = r.more(i);
        if (!piece || !send_live(fd, *piece)) return;
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> keep_alive_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::deque<ScriptedResponse>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace kavri::test_support
