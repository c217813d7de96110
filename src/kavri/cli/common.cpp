/*
 * Holds helpers that command modules share for reading parsed arguments, carrying a command's
 * handler inside them, and writing output. handler_value wraps a handler as an opaque value,
 * handler_of takes it back out, and routes_to compares its name.
 */
#include "kavri/cli/common.h"

#include <cstdio>
#include <utility>

namespace kavri::cli::common {

const std::string& version() { return kavri::version::version(); }

const rt::log::Logger& logger() {
  static const rt::log::Logger instance = rt::log::get_logger("kavri.cli");
  return instance;
}

const std::vector<std::string>& MODE_CHOICES() {
  static const std::vector<std::string> choices(MODE_SEQUENCE.begin(), MODE_SEQUENCE.end());
  return choices;
}

Handler make_handler(std::string name, std::function<void(argparse::Namespace&)> run) {
  return std::make_shared<const CommandHandler>(CommandHandler{std::move(name), std::move(run), nullptr});
}

argparse::Value handler_value(Handler handler) { return argparse::Value::opaque(std::any(std::move(handler))); }

// The pointer form of any_cast gives null for another stored type instead of throwing, so a
// missing, non-opaque or foreign func value yields a null handler.
Handler handler_of(const argparse::Namespace& args) {
  const argparse::Value* v = args.find("func");
  if (v == nullptr || !v->is_opaque()) return nullptr;
  if (const Handler* h = std::any_cast<Handler>(&v->as_opaque())) return *h;
  return nullptr;
}

bool routes_to(const Handler& handler, std::string_view name) { return handler != nullptr && handler->name == name; }

// Only an absent or none value takes the fallback. Text counts by being non-empty, so the string
// "0" is true while the integer 0 is false.
bool flag_of(const argparse::Namespace& args, std::string_view dest, bool fallback) {
  const argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return fallback;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int()) return v->as_int() != 0;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_list()) return !v->as_list().empty();
  return true;
}

// An empty string is returned as it is, not replaced by the fallback.
std::string text_of(const argparse::Namespace& args, std::string_view dest, std::string fallback) {
  const argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return fallback;
  if (v->is_string()) return v->as_string();
  return v->str();
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kavri::cli::common
