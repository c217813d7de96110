// The main fixed-string and regex scans with real ripgrep over temporary trees:
// command lines (seen through the process launcher, which still runs real rg),
// the keyword contract, the per-file cap and its presence repair, disk context,
// explicit files, unreadable paths, time-outs, and the main-lane target filter over
// a real derived store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace fsr = kavri::fast_search;
namespace cc = kavri::conversion_cache;
using fsr::RgMatch;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;
using Strings = std::vector<std::string>;
using kavri::test_support::write_file;

// Every command the scans launch, each still run by the real launcher.
class LaunchRecorder {
 public:
  // saved_ is filled before the body replaces the global launcher, so the lambda forwards to the
  // previous launcher and not to itself. The lambda holds this, so the recorder must outlive any
  // scan started while it is installed.
  LaunchRecorder() : saved_(fsr::popen_rg()) {
    fsr::popen_rg() = [this](const Strings& cmd, const std::optional<Strings>& env, double timeout_sec) {
      {
        // The lock covers the push only. The launch itself runs outside it, so one running process
        // does not hold up the recording of another.
        std::lock_guard lock(mu_);
        commands_.push_back(cmd);
      }
      return saved_(cmd, env, timeout_sec);
    };
  }
  // Puts back what was there at construction. Recorders that overlap must therefore end in reverse
  // order of creation, as nested scopes do.
  ~LaunchRecorder() { fsr::popen_rg() = saved_; }
  std::vector<Strings> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // Works on the copy that commands() makes under the lock. With no launch recorded it gives an
  // empty command instead of calling front() on an empty vector.
  Strings first() const {
    auto all = commands();
    return all.empty() ? Strings{} : all.front();
  }

 private:
  kavri::rg_process::PopenRg saved_;
  mutable std::mutex mu_;
  std::vector<Strings> commands_;
};

// Position of the first equal argument, or -1. Since -1 is less than any real position, a
// less-than check between two results shows order only once the left argument is known to be
// present.
std::ptrdiff_t index_of(const Strings& cmd, const std::string& arg) {
  auto it = std::find(cmd.begin(), cmd.end(), arg);
  return it == cmd.end() ? -1 : it - cmd.begin();
}

// True only when b directly follows a, which is how an option and its value stand in a command.
// Writing i + 1 < size() keeps an empty command out of the loop; size() - 1 would wrap around for
// it.
bool has_pair(const Strings& cmd, const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == a && cmd[i + 1] == b) return true;
  return false;
}

// (line number, content) of every match of one path, in result order.
std::vector<std::pair<std::int64_t, std::string>> lines_of(const std::vector<RgMatch>& matches,
                                                           const std::string& path) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& m : matches)
    if (m.path == path) out.emplace_back(m.line_number, m.content);
  return out;
}

class MainScanTest : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& text) const { return tree_.write(rel, text); }
  static fsr::MainRgOptions options(std::int64_t max_per_file = 10, std::int64_t context_lines = 0) {
    fsr::MainRgOptions o;
    o.max_matches_per_file = max_per_file;
    o.context_lines = context_lines;
    o.timeout_sec = 30.0;
    return o;
  }

  // Declared before root_, whose initialiser reads it; members are initialised in declaration
  // order.
  kavri::test_support::TempTree tree_{"kavri-scans"};
  std::string root_ = tree_.root().string();
};

TEST_F(MainScanTest, EmptyTargetsRunNothingAndLeaveTheStatusAlone) {
  LaunchRecorder launches;
  RipgrepSearchStatus status;
  auto o = options();
  o.status = &status;
  // With no targets the scan must not start rg at all, and the result still carries a context
  // object, empty but not null, so callers can look lines up without a check.
  const auto result = fsr::run_main_rg({"alpha"}, {}, o);
  EXPECT_TRUE(result.matches.empty());
  ASSERT_NE(result.context, nullptr);
  EXPECT_EQ(result.context->size(), 0u);
  EXPECT_EQ(result.files_searched, 0);
  EXPECT_TRUE(launches.commands().empty());
  EXPECT_TRUE(status.complete());
  EXPECT_EQ(status.work_units(), 0);

  fsr::MainRegexRgOptions r;
  r.max_matches_per_file = 5;
  EXPECT_TRUE(fsr::run_main_regex_rg({"a.c"}, {}, r).matches.empty());
  EXPECT_TRUE(launches.commands().empty());
}

TEST_F(MainScanTest, FixedStringScanAppliesTheKeywordContract) {
  const std::string a = write("a.txt", "alpha here\nxalpha inside a word\nBeta Gamma here\nnothing\n");
  const std::string b = write("sub/b.md", "ALPHA upper\n");
  LaunchRecorder launches;

  RipgrepSearchStatus status;
  auto o = options();
  o.filter_keyword_contract = true;
  o.status = &status;
  const auto result = fsr::run_main_rg({"alpha", "beta gamma"}, {root_}, o);

  // -F -i finds "xalpha"; the contract wants "alpha" at a word start.
  EXPECT_EQ(lines_of(result.matches, a),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "alpha here"}, {3, "Beta Gamma here"}}));
  EXPECT_EQ(lines_of(result.matches, b), (std::vector<std::pair<std::int64_t, std::string>>{{1, "ALPHA upper"}}));
  for (const auto& m : result.matches) {
    // submatches carries the keyword as the caller spelled it, not the text found: "ALPHA upper"
    // reports "alpha", and "Beta Gamma here" reports "beta gamma".
    const Strings want = m.line_number == 3 ? Strings{"beta gamma"} : Strings{"alpha"};
    EXPECT_EQ(m.submatches, want) << m.path << ":" << m.line_number;
  }
  EXPECT_EQ(result.files_searched, 2);
  EXPECT_TRUE(status.complete());

  // The head in its fixed order, one -e per literal, the root last.
  const Strings cmd = launches.first();
  // Fatal on failure, because the slice below needs at least ten arguments to stay inside the
  // vector. The other two are the least that one -e and its literal add.
  ASSERT_GE(cmd.size(), 12u);
  EXPECT_EQ(Strings(cmd.begin(), cmd.begin() + 10),
            (Strings{"rg", "--no-config", "--json", "--max-count", "10", "-i", "-C", "0", "-F", "--hidden"}));
  EXPECT_TRUE(has_pair(cmd, "-e", "alpha"));
  EXPECT_TRUE(has_pair(cmd, "-e", "beta gamma"));
  EXPECT_LT(index_of(cmd, "--ignore-file"), index_of(cmd, "alpha"));
  EXPECT_EQ(cmd.back(), root_);
  EXPECT_EQ(index_of(cmd, "--binary"), -1);

  // Without the contract the raw -F hit stays.
  o.filter_keyword_contract = false;
  const auto raw = fsr::run_main_rg({"alpha", "beta gamma"}, {root_}, o);
  EXPECT_EQ(lines_of(raw.matches, a).size(), 3u);
}

TEST_F(MainScanTest, CapHidesRareKeywordAndPresenceRepairRecoversIt) {
  const std::string cap = write("cap.txt", "common one\ncommon two\ncommon three\nxrare no\nrare found\n");
  LaunchRecorder launches;
  RipgrepSearchStatus status;
  auto o = options(/*max_per_file=*/2);
  o.filter_keyword_contract = true;
  o.status = &status;
  const auto result = fsr::run_main_rg({"common", "rare"}, {root_}, o);

  EXPECT_EQ(lines_of(result.matches, cap), (std::vector<std::pair<std::int64_t, std::string>>{
                                               {1, "common one"}, {2, "common two"}, {5, "rare found"}}));
  // One probe, for the hidden keyword only, over the capped file.
  const auto commands = launches.commands();
  ASSERT_EQ(commands.size(), 2u);
  const Strings& probe = commands[1];
  EXPECT_TRUE(has_pair(probe, "--max-count", "1"));
  EXPECT_TRUE(has_pair(probe, "-e", "\\brare"));
  EXPECT_EQ(probe.back(), cap);
  // The probe's cost reached the caller's record through the scan's own status.
  EXPECT_EQ(status.work_units(), 3);
  EXPECT_TRUE(status.complete());
}

TEST_F(MainScanTest, DiskContextWidensTheCapAndReadsWindowsBack) {
  std::string text;
  // Matches on the odd lines 1..23: twelve of them.
  for (int i = 1; i <= 30; ++i) text += (i % 2 == 1 && i <= 23 ? "hit " : "line ") + std::to_string(i) + "\n";
  const std::string f = write("ctx.txt", text);

  {
    LaunchRecorder launches;
    RipgrepSearchStatus status;
    auto o = options(/*max_per_file=*/10, /*context_lines=*/3);
    o.status = &status;
    const auto result = fsr::run_main_rg({"hit"}, {root_}, o);
    const Strings cmd = launches.first();
    // The cap grows by the context width, 10 + 3 = 13, while -C stays 0 because the surrounding
    // lines are read from the file afterwards. All twelve matches fit under 13, so the trimming
    // below has something to remove.
    EXPECT_TRUE(has_pair(cmd, "--max-count", "13"));
    EXPECT_TRUE(has_pair(cmd, "-C", "0"));
    // The widened cap is trimmed back to what "-C 3 --max-count 10" prints: ten
    // matches and the match line 21 inside the tenth one's after-context.
    ASSERT_EQ(result.matches.size(), 11u);
    EXPECT_EQ(result.matches[9].line_number, 19);
    EXPECT_EQ(result.matches.back().line_number, 21);
    // Lines within 3 of the first ten anchors only (not of line 21), from the file.
    const fsr::LineTable* table = result.context->get(f);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->begin()->first, 1);
    EXPECT_EQ(table->rbegin()->first, 22);
    EXPECT_EQ(table->size(), 22u);
    EXPECT_EQ(table->at(20), "line 20");
  }
  {
    LaunchRecorder launches;
    // Without context the cap is passed on unwidened, so rg itself stops after ten matches and
    // nothing needs trimming.
    const auto result = fsr::run_main_rg({"hit"}, {root_}, options(10, 0));
    const Strings cmd = launches.first();
    EXPECT_TRUE(has_pair(cmd, "--max-count", "10"));
    EXPECT_TRUE(has_pair(cmd, "-C", "0"));
    ASSERT_EQ(result.matches.size(), 10u);
    const fsr::LineTable* table = result.context->get(f);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size(), 10u);  // match lines only
    EXPECT_FALSE(table->contains(2));
  }
}

TEST_F(MainScanTest, ExplicitFilesAndPreselectedUniverse) {
  const std::string a = write("a.txt", "alpha a\n");
  const std::string b = write("b.txt", "alpha b\n");
  write("c.txt", "alpha c\n");
  LaunchRecorder launches;
  auto o = options();
  o.explicit_file_targets = true;
  o.preselected_universe = true;
  // Ignored with a preselected universe: the list is already scoped.
  o.aux_active = true;
  // Either filter would show in the result if it were applied: type md fits neither target, and
  // the glob below would drop b.txt.
  o.file_type = "md";
  o.path_filters = std::vector<kavri::rg_scope::PathFilter>{{"glob", "a.txt"}};
  RipgrepSearchStatus status;
  o.status = &status;
  const auto result = fsr::run_main_rg({"alpha"}, {a, b}, o);

  Strings paths;
  for (const auto& m : result.matches) paths.push_back(m.path);
  // rg searches files in parallel and gives no fixed order between them, so the paths are sorted
  // before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (Strings{a, b}));
  EXPECT_EQ(result.files_searched, 2);
  // Comparing the whole command shows that no ignore file, glob or type option slipped in. The
  // files follow the pattern in the order given.
  EXPECT_EQ(launches.first(), (Strings{"rg", "--no-config", "--json", "--max-count", "10", "-i", "-C", "0", "-F",
                                       "--hidden", "-e", "alpha", a, b}));
}

TEST_F(MainScanTest, AuxActiveKeepsConvertedDocumentsOutDespiteAPositiveGlob) {
  const std::string upper = write("docs/Upper.PDF", "alpha in an upper-case document\n");
  const std::string lower = write("docs/lower.pdf", "alpha in a lower-case document\n");
  const std::string notes = write("docs/notes.txt", "alpha in notes\n");
  const std::vector<kavri::rg_scope::PathFilter> filters{{"glob", "*.{pdf,PDF}"}, {"glob", "*.txt"}};

  // A first run without aux_active shows that the positive globs really do let both PDF files in;
  // otherwise their absence later would prove nothing.
  auto o = options();
  o.path_filters = filters;
  o.status = nullptr;
  Strings without_aux;
  for (const auto& m : fsr::run_main_rg({"alpha"}, {root_}, o).matches) without_aux.push_back(m.path);
  std::sort(without_aux.begin(), without_aux.end());
  // Sorting is by byte value, so the upper-case U of Upper.PDF comes before lower.pdf.
  EXPECT_EQ(without_aux, (Strings{upper, lower, notes}));

  // Installed only after the baseline run, so first() below is the command of the aux_active scan.
  LaunchRecorder launches;
  o.aux_active = true;
  const auto result = fsr::run_main_rg({"alpha"}, {root_}, o);
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].path, notes);

  const Strings cmd = launches.first();
  const auto user_glob = index_of(cmd, "*.txt");
  const auto first_doc = index_of(cmd, "!*.[dD][oO][cC]");
  const auto pdf = index_of(cmd, "!*.[pP][dD][fF]");
  const Strings artifact_args = cc::main_universe_exclude_args();
  // When the run of arguments is not found, std::search returns the end and this equals
  // cmd.size(). The last comparison of the group rules that case out.
  const auto artifacts = std::search(cmd.begin(), cmd.end(), artifact_args.begin(), artifact_args.end()) - cmd.begin();
  // index_of gives -1 for an absent argument, which would pass the less-than checks below, so
  // presence is required first.
  ASSERT_GE(user_glob, 0);
  ASSERT_GE(first_doc, 0);
  // Among globs that match a file, rg lets the later one win. The document exclusions must
  // therefore come after the user's globs, or "*.{pdf,PDF}" would bring the PDFs back.
  EXPECT_LT(user_glob, first_doc);
  EXPECT_LT(first_doc, pdf);
  EXPECT_LT(pdf, artifacts);
  EXPECT_LT(artifacts, static_cast<std::ptrdiff_t>(cmd.size()));
  // Nine extensions in ascending order, each one --glob.
  Strings doc_globs;
  for (const auto& arg : cmd)
    if (arg.rfind("!*.[", 0) == 0) doc_globs.push_back(arg);
  EXPECT_EQ(doc_globs, (Strings{"!*.[dD][oO][cC]", "!*.[dD][oO][cC][xX]", "!*.[hH][tT][mM]",
                                "!*.[hH][tT][mM][lL]", "!*.[pP][dD][fF]", "!*.[pP][pP][tT]",
                                "!*.[pP][pP][tT][xX]", "!*.[xX][lL][sS]", "!*.[xX][lL][sS][xX]"}));
  // As long as the user passes no iglob, the case-insensitive form of the exclusions is not added.
  EXPECT_EQ(index_of(cmd, "!*.pdf"), -1);

  // ripgrep applies --iglob after every --glob: a user's positive iglob would beat
  // the exclusions above, so they come again as iglobs after the user's.
  o.path_filters = std::vector<kavri::rg_scope::PathFilter>{{"iglob", "*.PDF"}, {"glob", "*.txt"}};
  const auto iglob_result = fsr::run_main_rg({"alpha"}, {root_}, o);
  ASSERT_EQ(iglob_result.matches.size(), 1u);
  EXPECT_EQ(iglob_result.matches[0].path, notes);
  // The recorder still holds the previous scan's command, so this one is taken from the back.
  const Strings iglob_cmd = launches.commands().back();
  EXPECT_LT(index_of(iglob_cmd, "*.PDF"), index_of(iglob_cmd, "!*.pdf"));
  EXPECT_TRUE(has_pair(iglob_cmd, "--iglob", "!*.xlsx"));
}

// A positive iglob does not open dotfiles, guarded folders or local secrets to
// either main scan.
TEST_F(MainScanTest, PositiveIglobKeepsDotfilesGuardedFoldersAndSecretsOut) {
  const std::string kept = write("notes.txt", "alpha\n");
  for (const char* rel : {".hidden.txt", ".env", ".git/config", ".venv/lib/site.txt", ".kavri/derived/d.txt"})
    write(rel, "alpha\n");
  auto o = options();
  o.path_filters = std::vector<kavri::rg_scope::PathFilter>{{"iglob", "*"}};
  Strings paths;
  for (const auto& m : fsr::run_main_rg({"alpha"}, {root_}, o).matches) paths.push_back(m.path);
  EXPECT_EQ(paths, (Strings{kept}));

  fsr::MainRegexRgOptions r;
  r.max_matches_per_file = 5;
  r.timeout_sec = 30.0;
  r.path_filters = o.path_filters;
  paths.clear();
  // The regex scan is run with the same filter as well, so the exclusions are checked for both
  // entry points; "alph." matches the same "alpha" lines.
  for (const auto& m : fsr::run_main_regex_rg({"alph."}, {root_}, r).matches) paths.push_back(m.path);
  EXPECT_EQ(paths, (Strings{kept}));
}

TEST_F(MainScanTest, SingleBasenameFilterAddsBinaryUnlessPreselected) {
  const std::string mk = write("sub/Makefile", "alpha: all\n");
  // Also contains the keyword, so a single match shows that the basename filter was applied.
  write("other.txt", "alpha\n");
  const std::vector<kavri::rg_scope::PathFilter> filters{{"glob", "Makefile"}};
  LaunchRecorder launches;
  auto o = options();
  o.path_filters = filters;
  const auto result = fsr::run_main_rg({"alpha"}, {root_}, o);
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].path, mk);
  // Directly after the ten-argument head checked in the fixed-string test. The regex head has no
  // -F and is one shorter, hence position 9 below.
  EXPECT_EQ(index_of(launches.commands().back(), "--binary"), 10);

  fsr::MainRegexRgOptions r;
  r.max_matches_per_file = 10;
  r.path_filters = filters;
  EXPECT_EQ(fsr::run_main_regex_rg({"al.ha"}, {root_}, r).matches.size(), 1u);
  EXPECT_EQ(index_of(launches.commands().back(), "--binary"), 9);

  // path_filters is still set here, but a preselected list ignores it, so the basename filter no
  // longer brings in --binary.
  o.preselected_universe = true;
  fsr::run_main_rg({"alpha"}, {mk}, o);
  EXPECT_EQ(index_of(launches.commands().back(), "--binary"), -1);
}

TEST_F(MainScanTest, UnreadablePathFailsWithoutAStatusAndIsRecordedWithOne) {
  const std::string a = write("a.txt", "alpha\n");
  const std::string missing = root_ + "/gone.txt";
  auto o = options();
  o.explicit_file_targets = true;
  // A try block instead of EXPECT_THROW, because the fields of the exception are checked as well.
  // The readable a.txt does match, yet without a status to record the problem in, the scan must
  // throw rather than return a partial result.
  try {
    fsr::run_main_rg({"alpha"}, {a, missing}, o);
    FAIL() << "expected RipgrepExecutionError";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.label(), "main rg");
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_EQ(e.target_count(), 2);
    EXPECT_EQ(e.keyword_count(), 1);
    EXPECT_EQ(e.stderr_text(), "rg: " + missing + ": unreadable (Permission denied, vanished, or I/O failure)");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is the stderr text checked above.
    EXPECT_EQ(std::string(e.what()).rfind("main rg failed with exit code 2 on 2 targets, 1 keywords: rg: ", 0), 0u)
        << e.what();
  }

  RipgrepSearchStatus status;
  o.status = &status;
  const auto result = fsr::run_main_rg({"alpha"}, {a, missing}, o);
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].path, a);
  EXPECT_EQ(status.unreadable_paths(), Strings{missing});
  // An unreadable path is listed in the status but does not make the scan incomplete, so a caller
  // who cares has to look at unreadable_paths() too.
  EXPECT_TRUE(status.complete());
}

TEST_F(MainScanTest, ProjectedPatternsReplaceFixedStrings) {
  const std::string f = write("p.txt", "ab here\nnothing\n");
  {
    LaunchRecorder launches;
    auto o = options();
    // Two patterns for one keyword. The mismatch has to be caught before rg starts, which the
    // empty launch list at the end of this block confirms.
    o.projected_patterns = Strings{"a.b", "c"};
    EXPECT_THROW(
        {
          try {
            fsr::run_main_rg({"alpha"}, {root_}, o);
          } catch (const kavri::rt::ValueError& e) {
            EXPECT_STREQ(e.what(), "rg projection must compile exactly one pattern per keyword");
            // Passed on so that the enclosing EXPECT_THROW sees it; the inner catch is there only
            // to check the message.
            throw;
          }
        },
        kavri::rt::ValueError);
    // An empty list is not the same as no projection: zero patterns for one keyword is a mismatch
    // as well.
    o.projected_patterns = Strings{};
    EXPECT_THROW(fsr::run_main_rg({"alpha"}, {root_}, o), kavri::rt::ValueError);
    EXPECT_TRUE(launches.commands().empty());
  }
  LaunchRecorder launches;
  auto o = options(/*max_per_file=*/1);
  // Patterns pair with keywords by position: "a[b]" stands for "ab" and "noth.ng" for "nothing".
  // Neither occurs literally in the file, so passing them with -F would find nothing.
  o.projected_patterns = Strings{"a[b]", "noth.ng"};
  o.preselected_universe = true;
  o.explicit_file_targets = true;
  const auto result = fsr::run_main_rg({"ab", "nothing"}, {f}, o);
  const Strings cmd = launches.first();
  EXPECT_EQ(index_of(cmd, "-F"), -1);
  EXPECT_LT(index_of(cmd, "a[b]"), index_of(cmd, "noth.ng"));
  EXPECT_EQ(result.matches.size(), 2u);
  // The cap of 1 hid the second pattern's line: its probe is "-e" and that pattern.
  const auto commands = launches.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(has_pair(commands[1], "-e", "noth.ng"));
  EXPECT_EQ(index_of(commands[1], "-F"), -1);
}

TEST_F(MainScanTest, RegexScanKeepsRegexSemantics) {
  const std::string f = write("r.txt", "allpha1\nalpha\nxalpha\nALPHA2\n");
  LaunchRecorder launches;
  RipgrepSearchStatus status;
  fsr::MainRegexRgOptions o;
  o.max_matches_per_file = 10;
  o.status = &status;
  auto result = fsr::run_main_regex_rg({"al+pha\\d"}, {root_}, o);
  EXPECT_EQ(lines_of(result.matches, f),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "allpha1"}, {4, "ALPHA2"}}));
  const Strings cmd = launches.first();
  EXPECT_EQ(Strings(cmd.begin(), cmd.begin() + 9),
            (Strings{"rg", "--no-config", "--json", "--max-count", "10", "-i", "-C", "0", "--hidden"}));
  EXPECT_EQ(index_of(cmd, "-F"), -1);

  // No keyword contract: a hit inside a word stays; no presence repair either.
  o.max_matches_per_file = 1;
  result = fsr::run_main_regex_rg({"xalpha", "^alpha$"}, {root_}, o);
  EXPECT_EQ(lines_of(result.matches, f), (std::vector<std::pair<std::int64_t, std::string>>{{2, "alpha"}}));
  // One launch for each of the two scans so far; a repair probe would have made it three.
  EXPECT_EQ(launches.commands().size(), 2u);

  // Context comes back from disk as in the fixed-string scan.
  o.max_matches_per_file = 10;
  o.context_lines = 1;
  result = fsr::run_main_regex_rg({"^alpha$"}, {root_}, o);
  EXPECT_TRUE(has_pair(launches.commands().back(), "-C", "0"));
  EXPECT_EQ(*result.context->get(f), (fsr::LineTable{{1, "allpha1"}, {2, "alpha"}, {3, "xalpha"}}));

  // A bad pattern is a real failure, labelled and counted as the regex scan's.
  try {
    // The unclosed group makes rg reject the whole command, valid "ok" included, and the error
    // counts both patterns. o.status is still set: unlike an unreadable path, this failure is
    // thrown even when there is a status.
    fsr::run_main_regex_rg({"(", "ok"}, {root_}, o);
    FAIL() << "expected RipgrepExecutionError";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.label(), "main regex rg");
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_EQ(e.keyword_count(), 2);
  }
}

TEST_F(MainScanTest, TimedOutScanReturnsPartialMatchesWithAnHonestStatus) {
  // Enough matches that parsing them takes far longer than the deadline.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "needle line " + std::to_string(i) + "\n";
  for (int f = 0; f < 80; ++f) write("big/f" + std::to_string(f) + ".txt", body);

  RipgrepSearchStatus status;
  // The cap is far above the 20000 matches of a file, and the event limit below is above the 1.6
  // million matches of the tree. That leaves the deadline as the limit that ends the scan.
  auto o = options(/*max_per_file=*/1000000);
  o.timeout_sec = 0.3;
  o.max_match_events = 100000000;
  o.status = &status;
  const auto result = fsr::run_main_rg({"needle"}, {root_}, o);
  EXPECT_TRUE(status.timed_out());
  EXPECT_FALSE(status.complete());
  EXPECT_GT(result.matches.size(), 0u);
  EXPECT_LT(result.matches.size(), 80u * 20000u);
  // A scan that was cut off reports zero files searched although it returns matches, so zero here
  // does not mean that nothing was looked at.
  EXPECT_EQ(result.files_searched, 0);
}

// ---- the main-lane target filter --------------------------------------------

class FilterMainTargetsTest : public kavri::test_support::TempHomeTest {
 protected:
  FilterMainTargetsTest() : TempHomeTest("kavri-main-targets") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion returns only from the function it is in, so a failed base SetUp would
    // otherwise carry on here with an unprepared tmp_.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/p";
    kavri::test_support::make_trusted_store(root_);
  }

  // A source with published derived text.
  std::string prepared(const std::string& rel) {
    const std::string src = root_ + "/" + rel;
    write_file(src, "%PDF source bytes");
    const auto entry = cc::entry_for(src);
    EXPECT_TRUE(entry.has_value());
    cc::CacheMeta meta = cc::CacheMeta::expected(cc::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = std::string(64, '5');
    EXPECT_TRUE(cc::write_cache(src, "# converted\n\nalpha\n", *entry, meta));
    // Checked right away, so that a later "not fresh" can only come from what the test did to the
    // source afterwards.
    EXPECT_TRUE(cc::is_cache_fresh(src));
    return src;
  }

  std::string root_;
};

TEST_F(FilterMainTargetsTest, DropsOnlyDocumentsWithFreshDerivedText) {
  const std::string fresh = prepared("docs/Report.PDF");
  const std::string stale = prepared("docs/stale.pdf");
  write_file(stale, "%PDF the source changed since");  // other size: no longer fresh
  // The rewrite takes the source from 17 to 29 bytes. Its derived text still exists, so this
  // target tells "has derived text" apart from "has fresh derived text".
  ASSERT_FALSE(cc::is_cache_fresh(stale));
  const std::string unprepared = root_ + "/docs/other.docx";
  write_file(unprepared, "docx bytes");
  const std::string csv = root_ + "/notes.csv";
  write_file(csv, "a,b\n");
  const std::string md = root_ + "/a.md";
  write_file(md, "# a\n");
  const std::string dir = root_ + "/docs";
  const std::string missing = root_ + "/missing.pdf";
  // The file test itself fails (a name longer than the system allows).
  const std::string too_long = root_ + "/" + std::string(300, 'x') + ".pdf";
  const Strings targets{fresh, csv, stale, dir, unprepared, md, missing, too_long};

  // Without an auxiliary lane the list passes through untouched, the fresh document included,
  // since the main scan is then the only one to cover it.
  EXPECT_EQ(fsr::filter_main_targets(targets, fsr::AuxMode::none), targets);
  // Only the fresh document goes, and the input order is kept. The directory stays although it
  // contains that document: targets are judged one by one, not by their contents. The missing and
  // overlong paths stay too, which leaves the scan to deal with them.
  const Strings kept{csv, stale, dir, unprepared, md, missing, too_long};
  EXPECT_EQ(fsr::filter_main_targets(targets, fsr::AuxMode::cache_glob), kept);
  EXPECT_EQ(fsr::filter_main_targets(targets, fsr::AuxMode::cache_and_vision), kept);
}

}  // namespace
