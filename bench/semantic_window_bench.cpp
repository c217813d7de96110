// Snippet windows of one large file's hits, the work the candidate builder does for
// every file a search keeps: preparing the file (parse once), finding the windows
// of all its hits, and rendering one snippet per window with cold per-file caches.
// Two files: a generated 20,000-line Python module with 300 hits, and a Markdown
// document of about the same size with 300 hits in sections, tables and fences.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace {

namespace sw = kavri::semantic_window;

// Four benchmarks measure parts of the snippet work on two generated files, chosen by the
// benchmark argument. Each fixture is built once, on first use and ahead of a timed loop, and is
// then shared read-only. One benchmark times the preparation itself; the other three prepare the
// file before the loop and pass a pointer to it. Their caches are created inside the loop, so each
// iteration starts cold while the calls within it share the same ones.
constexpr int FILE_LINES = 20000;
constexpr int HIT_COUNT = 300;

// The three collections must agree: a hit is a 1-based line number, its text sits at lines[hit -
// 1], and terms has an entry under the same number. Both builders add hits in ascending order
// without duplicates.
struct Fixture {
  std::string path;
  sw::Lines lines;
  std::vector<int> hits;
  sw::HitTermsByLine terms;
};

// Classes of functions with nested helpers, module constants between them and one
// hit every ~66 lines, some in clusters of three.
const Fixture& python_fixture() {
  static const Fixture fixture = [] {
    Fixture f{"gen/module.py", {}, {}, {}};
    int n = 0;
    // One class takes 56 lines: 2 at its head, 4 methods of 13, and 2 for the constant. The size
    // is checked between classes, so 358 of them give 20,048 lines.
    while (static_cast<int>(f.lines.size()) < FILE_LINES) {
      f.lines.push_back("class Service" + std::to_string(n) + ":");
      f.lines.push_back("    \"\"\"Handles requests of kind " + std::to_string(n) + ".\"\"\"");
      for (int m = 0; m < 4; ++m) {
        f.lines.push_back("    def method_" + std::to_string(m) + "(self, request, retries=3):");
        for (int k = 0; k < 8; ++k) {
          f.lines.push_back("        value_" + std::to_string(k) + " = request.get('field_" + std::to_string(k) +
                            "', " + std::to_string(n * k) + ")");
        }
        f.lines.push_back("        def helper(item):");
        f.lines.push_back("            return item * " + std::to_string(m + 1));
        f.lines.push_back("        return helper(value_0)");
        f.lines.push_back("");
      }
      f.lines.push_back("LIMIT_" + std::to_string(n) + " = " + std::to_string(n * 7));
      f.lines.push_back("");
      ++n;
    }
    // Cuts the last class after 8 of its lines. This comes before the hits are placed, so that no
    // marked line is lost to the cut.
    f.lines.resize(FILE_LINES);
    const int step = FILE_LINES / (HIT_COUNT / 3 * 2);
    for (int line = 7; static_cast<int>(f.hits.size()) < HIT_COUNT && line <= FILE_LINES; line += step) {
      const int cluster = (line / step) % 2 == 0 ? 3 : 1;
      for (int c = 0; c < cluster && static_cast<int>(f.hits.size()) < HIT_COUNT; ++c) {
        const int hit = std::min(FILE_LINES, line + c * 2);
        f.lines[static_cast<std::size_t>(hit - 1)] += "  # lookup_token";
        f.hits.push_back(hit);
        f.terms[hit] = {"lookup_token"};
      }
    }
    return f;
  }();
  return fixture;
}

// Chapters of sections with prose paragraphs, a table and a fenced code block each.
const Fixture& markdown_fixture() {
  static const Fixture fixture = [] {
    Fixture f{"gen/manual.md", {}, {}, {}};
    int n = 0;
    while (static_cast<int>(f.lines.size()) < FILE_LINES) {
      if (n % 10 == 0) f.lines.push_back("# Chapter " + std::to_string(n / 10));
      f.lines.push_back("");
      f.lines.push_back("## Section " + std::to_string(n));
      f.lines.push_back("");
      for (int p = 0; p < 3; ++p) {
        for (int k = 0; k < 4; ++k) {
          f.lines.push_back("Sentence " + std::to_string(k) + " of paragraph " + std::to_string(p) +
                            " explains the configuration of unit " + std::to_string(n) + " in some detail.");
        }
        f.lines.push_back("");
      }
      f.lines.push_back("The options of this unit:");
      f.lines.push_back("");
      f.lines.push_back("| Option | Default | Meaning |");
      f.lines.push_back("|---|---|---|");
      for (int r = 0; r < 6; ++r) {
        f.lines.push_back("| opt_" + std::to_string(r) + " | " + std::to_string(r * n) + " | what option " +
                          std::to_string(r) + " changes |");
      }
      f.lines.push_back("");
      f.lines.push_back("```python");
      for (int c = 0; c < 5; ++c) f.lines.push_back("unit_" + std::to_string(n) + ".set(" + std::to_string(c) + ")");
      f.lines.push_back("```");
      ++n;
    }
    // A section takes 36 lines and every tenth adds a chapter heading, so 554 sections come to
    // exactly 20,000 and nothing is cut here; the call keeps the size fixed if the layout changes.
    f.lines.resize(FILE_LINES);
    // Integer division gives 20000 / 300 = 66. With shifts of 0, 11 and 22 the hits start at 5,
    // 82, 159, 203; the gap never falls below 44, so no line is hit twice, and the last hit,
    // 19761, stays inside the file.
    const int step = FILE_LINES / HIT_COUNT;
    for (int i = 0; i < HIT_COUNT; ++i) {
      // Alternate the hit's position inside its stretch: prose, table rows, code.
      const int hit = std::min(FILE_LINES, 5 + i * step + (i % 3) * 11);
      f.lines[static_cast<std::size_t>(hit - 1)] += " lookup_token";
      f.hits.push_back(hit);
      f.terms[hit] = {"lookup_token"};
    }
    return f;
  }();
  return fixture;
}

// Argument 0 selects Python and anything else Markdown; set_label repeats the same test, so the
// two must change together.
const Fixture& fixture_for(const benchmark::State& state) {
  return state.range(0) == 0 ? python_fixture() : markdown_fixture();
}

void set_label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "python" : "markdown"); }

void BM_PrepareSemanticFile(benchmark::State& state) {
  const Fixture& f = fixture_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(sw::prepare_semantic_file(f.lines, f.path));
  set_label(state);
}

void BM_FindSemanticWindows(benchmark::State& state) {
  const Fixture& f = fixture_for(state);
  const sw::SemanticFile file = sw::prepare_semantic_file(f.lines, f.path);
  std::size_t windows = 0;
  for (auto _ : state) {
    // A cache kept across iterations could let later ones reuse earlier results, and the average
    // would no longer describe a first look at the file.
    sw::HitWindowCache cache;
    const auto found =
        sw::find_semantic_windows(f.lines, f.hits, f.path, {.prepared = &file, .hit_window_cache = &cache});
    windows = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["windows"] = static_cast<double>(windows);
  // The rate is hits times iterations over time, and the inversion turns it into seconds per hit:
  // a pass of 3 ms over 300 hits reads as 10 microseconds.
  state.counters["per_hit"] =
      benchmark::Counter(static_cast<double>(f.hits.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  set_label(state);
}

// Windows and renders all of a file's hits the way the candidate builder does:
// caches shared by the windowing and every snippet of this file.
void BM_WindowAndRenderAllHits(benchmark::State& state) {
  const Fixture& f = fixture_for(state);
  const sw::SemanticFile file = sw::prepare_semantic_file(f.lines, f.path);
  std::size_t snippets = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The options take these caches by pointer, so they must outlive the windowing call and the
    // whole render loop below.
    sw::HitWindowCache windows_cache;
    sw::OutlineCache outlines;
    const auto windows =
        sw::find_semantic_windows(f.lines, f.hits, f.path, {.prepared = &file, .hit_window_cache = &windows_cache});
    snippets = windows.size();
    // Reset for each pass, so the counter reports the display bytes of one pass, not a sum that
    // grows with the iteration count.
    bytes = 0;
    for (const sw::Window& window : windows) {
      const sw::RenderedSnippet snippet = sw::render_candidate_snippet(
          f.lines, f.hits, f.path, window,
          {.prepared = &file, .hit_window_cache = &windows_cache, .outline_cache = &outlines,
           .hit_terms_by_line = &f.terms});
      bytes += snippet.display_content.size();
      benchmark::DoNotOptimize(snippet.raw_content.data());
    }
  }
  state.counters["snippets"] = static_cast<double>(snippets);
  state.counters["display_bytes"] = static_cast<double>(bytes);
  // Uses the snippet count of the last pass for all of them, which holds because the input is the
  // same each time.
  state.counters["per_snippet"] =
      benchmark::Counter(static_cast<double>(snippets), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
  set_label(state);
}

void BM_StructuralHeadersAllHits(benchmark::State& state) {
  const Fixture& f = fixture_for(state);
  const sw::SemanticFile file = sw::prepare_semantic_file(f.lines, f.path);
  for (auto _ : state) {
    // Both caches last for one pass over the hits, so a later hit can use what an earlier one left
    // there.
    sw::OutlineCache outlines;
    sw::HeaderCache headers;
    for (const int hit : f.hits) {
      benchmark::DoNotOptimize(sw::extract_structural_header(
          f.lines, hit, f.path, {.prepared = &file, .outline_cache = &outlines, .header_cache = &headers}));
    }
  }
  set_label(state);
}

// The two arguments give every benchmark a Python and a Markdown run, told apart by the label.
BENCHMARK(BM_PrepareSemanticFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSemanticWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowAndRenderAllHits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructuralHeadersAllHits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
