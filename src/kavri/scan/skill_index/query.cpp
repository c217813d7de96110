#include "kavri/scan/skill_index/query.h"

#include <algorithm>
#include <variant>

#include "kavri/rt/text.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/skill_index/tokens.h"
#include "kavri/text/lexical_scoring.h"

namespace kavri::skill_index {

namespace {

constexpr std::string_view W_COLUMN = "{w} : ";
constexpr std::string_view C_COLUMN = "{c} : ";

bool is_stopword(const std::string& token) {
  return lexical_scoring::bm25_stopwords_for_language(std::nullopt).count(token) > 0;
}

// The maximal runs of letters, numbers and underscores of the lowercased query;
// unlike the ranked stream, one-character words count here.
std::vector<std::string> query_words(std::string_view query) {
  const std::string lowered = rt::text::lower(query);
  std::vector<std::string> out;
  std::string run;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t start = pos;
    const char32_t c = rt::text::next_cp(lowered, pos);
    if (c == U'_' || rt::text::isalnum(c)) {
      run.append(lowered, start, pos - start);
    } else if (!run.empty()) {
      out.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    rt::text::next_cp(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

std::vector<std::string> stored_characters(std::string_view text) {
  std::vector<std::string> out = code_points(text);
  for (std::string& ch : out) ch = fts_term(ch);
  return out;
}

void dedupe(std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (std::string& item : list) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  list = std::move(out);
}

}  // namespace

std::string phrase(const std::vector<std::string>& tokens) {
  return "\"" + rt::text::replace(rt::text::join(" ", tokens), "\"", "\"\"") + "\"";
}

std::string phrase(std::string_view token) { return phrase(std::vector<std::string>{std::string(token)}); }

QueryPhrases query_phrases(std::string_view query) {
  const Cjk& patterns = cjk();
  QueryPhrases out;
  auto add_ascii = [&](const std::string& word) {
    if (rt::text::cp_len(word) < 2 || is_stopword(word)) return;
    out.pairs.push_back(phrase(word));
    out.chars.push_back(phrase(word));
    out.prefixes.push_back(phrase(word) + "*");
  };
  for (const std::string& word : query_words(query)) {
    if (!patterns.cjk_char.search(word)) {
      add_ascii(word);
      continue;
    }
    std::vector<std::string> pieces;
    for (std::string& piece : patterns.or_word.findall(word)) {
      if (!is_stopword(piece)) pieces.push_back(std::move(piece));
    }
    pieces.emplace_back();  // closes the last run
    std::vector<std::string> run;
    for (const std::string& piece : pieces) {
      if (!piece.empty() && patterns.cjk_char.fullmatch(piece)) {
        run.push_back(piece);
        continue;
      }
      for (const std::string& ch : run) out.chars.push_back(phrase(ch));
      if (run.size() == 1) out.pairs.push_back(phrase(run.front()));
      for (std::size_t i = 1; i < run.size(); ++i) out.pairs.push_back(phrase({run[i - 1], run[i]}));
      run.clear();
      add_ascii(piece);
    }
  }
  dedupe(out.pairs);
  dedupe(out.chars);
  dedupe(out.prefixes);
  return out;
}

std::string file_reach(const QueryPhrases& phrases) {
  const Cjk& patterns = cjk();
  std::vector<std::string> terms;
  for (const std::string& prefix : phrases.prefixes) terms.push_back(std::string(W_COLUMN) + prefix);
  for (const std::string& ch : phrases.chars) {
    if (ch.size() < 2) continue;
    const std::string inner = ch.substr(1, ch.size() - 2);
    if (patterns.cjk_char.fullmatch(inner)) terms.push_back(std::string(C_COLUMN) + phrase(fts_term(inner)));
  }
  return rt::text::join(" OR ", terms);
}

std::optional<std::pair<std::string, bool>> file_expression(std::string_view key) {
  const rg_contract::IndexExpression expr = rg_contract::index_expression(key);
  if (std::holds_alternative<rg_contract::Abstain>(expr)) return std::nullopt;
  if (const auto* word = std::get_if<rg_contract::WordPrefix>(&expr)) {
    return std::pair{std::string(W_COLUMN) + phrase(fts_term(word->value)) + "*", true};
  }
  if (const auto* run = std::get_if<rg_contract::CjkRun>(&expr)) {
    return std::pair{std::string(C_COLUMN) + phrase(stored_characters(run->value)), true};
  }
  const auto& necessary = std::get<rg_contract::Necessary>(expr);
  std::vector<std::string> terms;
  for (const std::string& word : necessary.exact_words) terms.push_back(std::string(W_COLUMN) + phrase(fts_term(word)));
  if (necessary.prefix_word) terms.push_back(std::string(W_COLUMN) + phrase(fts_term(*necessary.prefix_word)) + "*");
  for (const std::string& run : necessary.cjk) terms.push_back(std::string(C_COLUMN) + phrase(stored_characters(run)));
  return std::pair{rt::text::join(" AND ", terms), false};
}

std::string file_needle(std::string_view key) {
  std::vector<std::string> runs = rg_contract::word_runs(rg_contract::fold_key(key));
  for (std::string& run : runs) run = fts_term(run);
  return rt::text::join(" ", runs);
}

std::vector<std::string> unindexable_terms(std::string_view query) {
  const Cjk& patterns = cjk();
  std::vector<std::string> out;
  for (const std::string& word : query_words(query)) {
    for (std::string& term : patterns.or_run.findall(word)) {
      const rg_contract::IndexExpression expr = rg_contract::index_expression(term);
      if (!std::holds_alternative<rg_contract::WordPrefix>(expr) && !std::holds_alternative<rg_contract::CjkRun>(expr)) {
        out.push_back(std::move(term));
      }
    }
  }
  return out;
}

}  // namespace kavri::skill_index
