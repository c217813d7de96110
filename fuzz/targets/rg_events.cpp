// ripgrep's JSON events: every line goes through the general road (a parsed
// document), and every line the fast line reader accepts must come out of it
// exactly as the general road files it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_process.h"

namespace {

namespace fsr = kavri::fast_search;
using Kind = kavri::rg_process::RgLineReader::Kind;

struct Filed {
  bool parsed = false;
  kavri::rg_process::RgEventOutcome outcome;
  std::vector<fsr::RgMatch> matches;
  std::vector<std::pair<std::string, fsr::LineTable>> context;
};

Filed general(std::string_view line) {
  Filed out;
  simdjson::dom::parser parser;
  simdjson::dom::element event;
  const std::string padded(line);
  if (parser.parse(padded).get(event)) return out;
  fsr::RgContextStore store;
  try {
    out.outcome = fsr::parse_rg_json_event(event, out.matches, store);
    out.parsed = true;
  } catch (const fsr::RgMalformedEvent&) {
  } catch (const simdjson::simdjson_error&) {
  }
  out.context = store.items();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One run's reader sees every line of the input in turn, as it would a scan.
  const auto reader = fsr::make_rg_line_reader();
  for (std::size_t pos = 0; pos <= input.size();) {
    const std::size_t nl = input.find('\n', pos);
    const std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const Filed slow = general(line);
    switch (reader->scan(line)) {
      case Kind::begin: {
        simdjson::dom::parser parser;
        simdjson::dom::element event;
        const std::string padded(line);
        // An accepted begin line is a JSON document naming that very path.
        if (parser.parse(padded).get(event)) std::abort();
        simdjson::dom::element path;
        if (event["data"]["path"].get(path)) std::abort();
        if (fsr::rg_arbitrary_text(path) != reader->begin_path()) std::abort();
        break;
      }
      case Kind::match: {
        Filed fast;
        fsr::RgContextStore store;
        fast.outcome = reader->add_match(fast.matches, store);
        fast.context = store.items();
        if (!slow.parsed || slow.outcome.type != fast.outcome.type || slow.outcome.payload != fast.outcome.payload ||
            slow.matches != fast.matches || slow.context != fast.context)
          std::abort();
        break;
      }
      case Kind::other:
        break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
