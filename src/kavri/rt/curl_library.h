// libcurl, opened on the first HTTP request instead of at process start.
//
// libcurl pulls in some thirty shared libraries of its own (TLS stacks, Kerberos,
// LDAP, SSH, IDN, ...), and loading and relocating them was most of the start-up
// time of every command, also of those that never reach the network. So the
// executable does not link libcurl: rt/http, its one caller, asks api() for the
// entry points it uses, and the first call dlopen()s the library and resolves
// them. The curl headers still give the types and constants.
//
// When the library cannot be opened, or lacks one of the entry points, every call
// of api() raises http::HttpError (CURLE_FAILED_INIT): callers of rt/http see a
// transport failure, as for a host that cannot be reached.
#pragma once

#include <curl/curl.h>

namespace kavri::rt::curl_library {

// The shared object opened: the one whose ABI the curl headers describe.
inline constexpr const char* LIBRARY_FILE = "libcurl.so.4";

// The libcurl functions rt/http calls, with their declared signatures.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The entry points of LIBRARY_FILE, opened on the first call (thread-safe; a
// failure is remembered and raised again by every later call). Raises
// http::HttpError.
const Api& api();

namespace detail {
// Opens `file` and resolves every entry point of Api; raises http::HttpError naming the
// file and the reason (or the missing function) when that fails. A library that
// has every entry point stays open for the life of the process.
Api load(const char* file);
}  // namespace detail

}  // namespace kavri::rt::curl_library
