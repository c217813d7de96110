// Command sources: any command-line tool that prints JSONL hits, bridged in as an
// internal search source through `--source cmd`.
//
// So far this module holds the brief that teaches an agent (or a person) the bridge
// protocol; `kavri isearch` prints it as its epilog, and `kavri source cmd` shows it
// as its description once that command lands here.
#pragma once

#include <string_view>

namespace kavri::cli::command_source {

// Printed with its line breaks; it ends with one.
inline constexpr std::string_view CMD_SOURCE_AGENT_BRIEF =
    "kavri isearch -s cmd \u2014 bridge any CLI's search into kavri\n"
    "\n"
    "Your command gets the query via env vars and prints one JSON object\n"
    "per line (JSONL) to stdout:\n"
    "\n"
    "  env in :  $KAVRI_QUERY (query text), $KAVRI_TOP_K (result budget)\n"
    "  stdout :  {\"title\": ..., \"url\" or \"id\": ...,          # required\n"
    "             \"snippet\": ..., \"updated_at\": ISO8601,     # recommended\n"
    "             \"score\": 0..1, \"metadata\": {...}}          # optional\n"
    "  exit   :  0 with empty output = no results; non-zero = error (stderr shown)\n"
    "\n"
    "Security: the command is user-authored and not sandboxed; inspect it before use.\n"
    "\n"
    "Example (Feishu lark-cli):\n"
    "  kavri isearch \"\u8ba2\u5355 \u652f\u4ed8\u5931\u8d25\" -s cmd --cmd \\\n"
    "    'lark-cli search --json \"$KAVRI_QUERY\" -n \"$KAVRI_TOP_K\" |\n"
    "     jq -c \".data.items[] | {title: .name, url: .doc_url, snippet: .preview}\"'\n"
    "\n"
    "Let your AI write the transform:\n"
    "  1. Run the target CLI once; paste its raw output plus this help text\n"
    "     into your coding agent; ask for a jq command matching the protocol.\n"
    "  2. Validate: kavri source cmd check --cmd '...'   (errors are paste-back-able)\n"
    "  3. Persist: kavri source cmd add <alias> --cmd '...'\n"
    "     then: kavri isearch \"query\" -s <alias>\n";

}  // namespace kavri::cli::command_source
