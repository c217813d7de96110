// `kavri project add|list|remove`: the registry of projects that `search --project`
// and `search --all` read, and that a running server prepares on its own.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/cli/search/search.h"
#include "kavri/core/exit_codes.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/store/web_db.h"

namespace kavri::cli::search {

namespace {

std::string json_line(const nlohmann::ordered_json& value) {
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(value, options) + "\n";
}

// The exit status of the action that ran; every failure is answered here.
int run_project_action(const argparse::Namespace& args, const std::string& action, bool json) {
  if (action == "add") {
    const web_db::Registration registered = web_db::register_project(args.get_string("path"));
    if (json) {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      doc["name"] = registered.name;
      doc["path"] = registered.path;
      doc["status"] = "registered";
      common::write_stdout(json_line(doc));
    } else {
      common::write_stdout(detail::format_project_add_result(registered.name, registered.path) + "\n");
    }
    return exit_codes::EXIT_OK;
  }
  if (action == "remove") {
    const std::string& given = args.get_string("path");
    const bool removed = web_db::unregister_project(given);
    if (json) {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      doc["removed"] = removed;
      doc["path"] = rt::fsio::abspath(given);
      common::write_stdout(json_line(doc));
    } else {
      common::write_stdout(removed ? "removed\n" : "not-found\n");
    }
    return removed ? exit_codes::EXIT_OK : exit_codes::EXIT_NO_RESULTS;
  }
  const std::vector<web_db::Project> projects = web_db::list_projects();
  if (json) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const web_db::Project& project : projects) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      row["name"] = project.name;
      row["path"] = project.path;
      doc.push_back(std::move(row));
    }
    common::write_stdout(json_line(doc));
  } else {
    std::string text;
    for (const web_db::Project& project : projects) text += project.name + "\t" + project.path + "\n";
    common::write_stdout(text);
  }
  return exit_codes::EXIT_OK;
}

}  // namespace

namespace detail {

std::string format_project_add_result(const std::string& name, const std::string& path) {
  return "registered\t" + name + "\t" + path;
}

}  // namespace detail

void cmd_project(argparse::Namespace& args) {
  const std::string action = common::text_of(args, "project_action");
  const bool json = common::flag_of(args, "json_output");
  int status = exit_codes::EXIT_OK;
  try {
    status = run_project_action(args, action, json);
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    // Everything this build links is present at start-up: no failure of an action is
    // a dependency that could not be loaded, so every one is a runtime failure.
    const std::string message = e.what();
    if (json) {
      common::write_stdout(formatter::format_error_json("RUNTIME_ERROR", message, "report") + "\n");
    } else {
      common::logger().error("Project command error: {}", message);
    }
    throw rt::SystemExit(exit_codes::EXIT_RUNTIME_ERROR);
  }
  if (status != exit_codes::EXIT_OK || action == "remove") throw rt::SystemExit(status);
}

}  // namespace kavri::cli::search
