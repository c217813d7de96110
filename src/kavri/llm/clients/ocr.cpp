// Text recognition through a vision chat model, and the clean-up of its answer.
//
// Vision models fall into repetition loops (a phrase repeated along a line, one
// line or a group of lines repeated until the token budget runs out) that a
// repetition penalty does not stop, so the transcript is cleaned afterwards: one
// copy of each repetition stays, later copies and a cut-short last line go.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/image_augment/model_image.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

using Lines = std::vector<std::string>;

bool same_block(const Lines& lines, std::size_t a, std::size_t b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (lines[a + i] != lines[b + i]) return false;
  }
  return true;
}

// A block of lines that stands three or more times in a row at the start keeps
// its first copy.
void collapse_leading_block(Lines& lines) {
  const std::size_t n = lines.size();
  for (std::size_t b = 2; b <= n / 2; ++b) {
    std::size_t count = 1;
    std::size_t pos = b;
    while (pos + b <= n && same_block(lines, pos, 0, b)) {
      ++count;
      pos += b;
    }
    if (count >= 3) {
      Lines kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(b));
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(pos), lines.end());
      lines = std::move(kept);
      return;
    }
  }
}

// A block of lines that stands three or more times in a row at the end keeps its
// earliest copy; a last line that is the start of the block's first line cut
// short (output stopped mid-repetition) goes with the later copies.
void cut_trailing_block(Lines& lines) {
  const std::size_t n = lines.size();
  const std::size_t max_b = std::min<std::size_t>(n / 3, 49);
  for (std::size_t b = 2; b <= max_b; ++b) {
    std::size_t repeats = 0;
    std::size_t pos = 0;
    for (const std::size_t end : {n, n - 1}) {
      if (end < b) continue;
      if (end == n - 1 && !lines[end - b].starts_with(lines[n - 1])) continue;
      repeats = 0;
      pos = end - b;
      while (pos >= b && same_block(lines, pos - b, end - b, b)) {
        ++repeats;
        pos -= b;
      }
      if (repeats >= 2) break;
    }
    if (repeats >= 2) {
      const std::size_t cut = pos + b;
      if (cut < n) lines.resize(cut);
      return;
    }
  }
}

}  // namespace

namespace detail {

std::string dedup_line_intra(std::string_view line) {
  const std::u32string chars = rt::text::to_u32(line);
  const std::size_t length = chars.size();
  if (length < 6) return std::string(line);
  const std::size_t max_plen = std::min<std::size_t>(length / 3, 50);
  for (std::size_t plen = 2; plen <= max_plen; ++plen) {
    const std::u32string_view all(chars);
    const std::u32string_view pattern = all.substr(0, plen);
    std::size_t count = 1;
    std::size_t pos = plen;
    while (pos + plen <= length && all.substr(pos, plen) == pattern) {
      ++count;
      pos += plen;
    }
    if (count >= 3) return rt::text::from_u32(pattern) + rt::text::from_u32(all.substr(pos));
  }
  return std::string(line);
}

std::string dedup_ocr_text(std::string_view text) {
  if (text.empty() || rt::text::isspace(text)) return std::string(text);
  Lines lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string cleaned = dedup_line_intra(line);
    if (lines.empty() || lines.back() != cleaned) lines.push_back(std::move(cleaned));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() >= 4) {
    collapse_leading_block(lines);
    cut_trailing_block(lines);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  const double before = static_cast<double>(rt::text::cp_len(text));
  const double after = static_cast<double>(rt::text::cp_len(out));
  if (0.8 * before > after) logger().info("OCR dedup: removed {:.0f}% repeated content", (1.0 - after / before) * 100.0);
  return out;
}

std::string vision_ocr_extract(openai_client::OpenAIClient& client, const std::string& model, const std::string& prompt,
                               const std::string& image_path) {
  const image_augment::model_image::ModelImagePayload payload = image_augment::model_image::model_image_payload(image_path);
  const std::string& base_url = client.base_url;
  const std::string request_model = localhost_request_model(base_url, model);
  logger().debug("Vision OCR: model={} resolved_model={} path={} mime={}", model, request_model, image_path,
                 payload.mime_type);
  Json kwargs = {{"model", request_model},
                 {"messages", Json::array({Json{{"role", "user"},
                                                {"content", Json::array({
                                                                Json{{"type", "image_url"},
                                                                     {"image_url", {{"url", payload.data_uri()}}}},
                                                                Json{{"type", "text"}, {"text", prompt}},
                                                            })}}})}};
  ExtraBodyOptions extra_options;
  extra_options.url = base_url;
  if (auto extra_body = build_llm_extra_body("", request_model, extra_options)) kwargs["extra_body"] = *extra_body;
  const Json sampling = chat_sampling_kwargs(request_model);
  for (const auto& [k, v] : sampling.items()) kwargs[k] = v;
  const Json token_limit = openai_client::chat_token_limit_kwargs(request_model, OCR_MAX_TOKENS);
  for (const auto& [k, v] : token_limit.items()) kwargs[k] = v;
  const auto response = client.chat.completions.create(kwargs);
  if (response.choices.empty()) {
    logger().warning("Vision OCR returned empty choices: model={} path={}", model, image_path);
    return "";
  }
  return dedup_ocr_text(response.choices.front().message.content.value_or(""));
}

}  // namespace detail

std::string Clients::ocr(const std::string& image_path) {
  if (!settings || !settings->has_ocr()) {
    logger().debug("OCR not configured, skipping extraction for {}", image_path);
    return "";
  }
  if (!ocr_llm) throw rt::RuntimeError("OCR configured but ocr_llm client not initialized");
  return detail::vision_ocr_extract(*ocr_llm, settings->ocr_model, "Free OCR.", image_path);
}

}  // namespace kavri::clients
