/*
 * Opens libcurl at run time and fills a table of function pointers, one dlsym lookup per entry.
 * The load is all or nothing: a missing function closes the library and raises HttpError. api()
 * runs the load once per process and keeps its outcome, either the table or the error message.
 */
#include "kavri/rt/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <variant>

#include "kavri/rt/http.h"

namespace kavri::rt::curl_library {

using http::HttpError;

namespace {

HttpError unavailable(const char* file, const std::string& reason) {
  return HttpError(fmt::format("libcurl is not available ({}: {})", file, reason), CURLE_FAILED_INIT);
}

// F is deduced from the slot, and dlsym returns an untyped pointer, so nothing checks that name
// and slot belong together. Each call in load must pair them correctly.
template <typename F>
void resolve(void* handle, const char* file, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    const std::string reason = fmt::format("no function {}", name);
    // Closing here is sound only because load gives up at the first throw: slots filled earlier
    // point into the library and are discarded with the table.
    dlclose(handle);
    throw unavailable(file, reason);
  }
  slot = reinterpret_cast<F>(symbol);
}

}  // namespace

namespace detail {

Api load(const char* file) {
  // RTLD_LOCAL: libcurl's own dependencies never take part in resolving the
  // symbols of the rest of the process.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    throw unavailable(file, why != nullptr ? why : "cannot be opened");
  }
  Api a;
  resolve(handle, file, "curl_global_init", a.global_init);
  resolve(handle, file, "curl_easy_init", a.easy_init);
  resolve(handle, file, "curl_easy_setopt", a.easy_setopt);
  resolve(handle, file, "curl_easy_getinfo", a.easy_getinfo);
  resolve(handle, file, "curl_easy_reset", a.easy_reset);
  resolve(handle, file, "curl_easy_cleanup", a.easy_cleanup);
  resolve(handle, file, "curl_easy_strerror", a.easy_strerror);
  resolve(handle, file, "curl_multi_init", a.multi_init);
  resolve(handle, file, "curl_multi_cleanup", a.multi_cleanup);
  resolve(handle, file, "curl_multi_add_handle", a.multi_add_handle);
  resolve(handle, file, "curl_multi_remove_handle", a.multi_remove_handle);
  resolve(handle, file, "curl_multi_perform", a.multi_perform);
  resolve(handle, file, "curl_multi_info_read", a.multi_info_read);
  resolve(handle, file, "curl_multi_poll", a.multi_poll);
  resolve(handle, file, "curl_multi_strerror", a.multi_strerror);
  resolve(handle, file, "curl_slist_append", a.slist_append);
  resolve(handle, file, "curl_slist_free_all", a.slist_free_all);
  resolve(handle, file, "curl_url", a.url);
  resolve(handle, file, "curl_url_cleanup", a.url_cleanup);
  resolve(handle, file, "curl_url_set", a.url_set);
  resolve(handle, file, "curl_url_get", a.url_get);
  resolve(handle, file, "curl_free", a.free);
  // The handle is dropped without dlclose, because the returned pointers are valid only while the
  // library stays mapped.
  return a;
}

}  // namespace detail

const Api& api() {
  // Either the entry points or the message of the failure, decided once.
  static const std::variant<Api, std::string> loaded = []() -> std::variant<Api, std::string> {
    // An exception leaving the initializer would leave the static unset, and the next call would
    // try dlopen again. Storing the message instead makes the failure final.
    try {
      return detail::load(LIBRARY_FILE);
    } catch (const HttpError& e) {
      return e.message();
    }
  }();
  if (const auto* message = std::get_if<std::string>(&loaded)) throw HttpError(*message, CURLE_FAILED_INIT);
  return std::get<Api>(loaded);
}

}  // namespace kavri::rt::curl_library
