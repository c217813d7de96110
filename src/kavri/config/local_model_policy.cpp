/*
 * Turns the packaged env.local text into the default model set. A reader picks the first usable
 * copy, a parser makes a name-to-value map of it, and a builder takes each model from the map or
 * from a compiled-in constant. With no usable copy the text is empty and the constants fill the
 * gaps, so a missing file does not stop the policy from being built. The accessor runs this chain
 * once and keeps the result.
 */
#include "kavri/config/local_model_policy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kavri/rt/data_files.h"
#include "kavri/rt/text.h"

namespace kavri::local_model_policy {
namespace {

constexpr std::string_view PROFILE = "personal-mac";
constexpr std::string_view PROFILE_VERSION = "2026-03";
constexpr std::string_view FALLBACK_EMBED_MODEL = "mlx-community/harrier-oss-v1-0.6b-8bit";
constexpr std::string_view FALLBACK_RERANK_MODEL = "mlx-community/Qwen3-Embedding-0.6B-8bit";
constexpr std::string_view FALLBACK_LLM_MODEL = "mlx-community/Qwen3.5-4B-MTP-oQ8";
// Never read from the file: set-up installs it on request only.
constexpr std::string_view QMD_MODEL = "mlx-community/Qwen3.5-2B-query-expansion-oQ8";

// An empty value counts as unset: "KAVRI_LLM_MODEL=" and no such line both give the fallback.
std::string value_or(const std::map<std::string, std::string>& vars, const char* key, std::string_view fallback) {
  auto it = vars.find(key);
  if (it == vars.end() || it->second.empty()) return std::string(fallback);
  return it->second;
}

}  // namespace

namespace detail {

std::string read_env_local_text() {
  // The installed copy first; the source tree's copy only when no installed copy can
  // be read. A copy that cannot be read, or is not UTF-8, counts as missing.
  for (const auto& dir : rt::data_files::search_dirs()) {
    const std::filesystem::path path = dir / "env.local";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    std::string text = buf.str();
    if (!rt::text::is_valid_utf8(text)) continue;
    // An empty but readable file ends the search too, so the fallbacks apply even when a later
    // directory holds a fuller copy.
    return text;
  }
  return {};
}

std::map<std::string, std::string> parse_env_vars(std::string_view content) {
  std::map<std::string, std::string> vars;
  for (const auto& raw_line : rt::text::splitlines(content)) {
    const std::string line = rt::text::strip(raw_line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = rt::text::strip(std::string_view(line).substr(0, eq));
    std::string value = rt::text::strip(std::string_view(line).substr(eq + 1));
    // The size test keeps a lone quote from being taken for both ends of a pair. Trimming has
    // already happened, so blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) continue;
    vars[std::move(name)] = std::move(value);
  }
  return vars;
}

LocalModelPolicy policy_from_text(std::string_view env_local_text) {
  const auto vars = parse_env_vars(env_local_text);
  LocalModelPolicy policy;
  policy.profile = PROFILE;
  policy.profile_version = PROFILE_VERSION;
  policy.embed_model = value_or(vars, "KAVRI_EMBED_MODEL", FALLBACK_EMBED_MODEL);
  policy.rerank_model = value_or(vars, "KAVRI_RERANK_MODEL", FALLBACK_RERANK_MODEL);
  // Unlike the other models read from the text, this one has no fallback: an absent name leaves it
  // empty.
  auto ocr = vars.find("KAVRI_OCR_MODEL");
  policy.ocr_model = ocr == vars.end() ? std::string() : ocr->second;
  policy.llm_model = value_or(vars, "KAVRI_LLM_MODEL", FALLBACK_LLM_MODEL);
  policy.qmd_model = QMD_MODEL;
  return policy;
}

}  // namespace detail

const LocalModelPolicy& DEFAULT_LOCAL_MODEL_POLICY() {
  // Initialisation of a local static runs once even when threads race to the first call; edits to
  // the file afterwards need a restart to take effect.
  static const LocalModelPolicy policy = detail::policy_from_text(detail::read_env_local_text());
  return policy;
}

}  // namespace kavri::local_model_policy
